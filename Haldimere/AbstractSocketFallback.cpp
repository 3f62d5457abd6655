// The program's own connect(), taking the place of the C library's for every library it loads.
// Once the sandbox is on, the kernel refuses a connection to an abstract Unix socket outside it
// with EPERM. The X library tries the display's abstract socket first and goes on to its socket
// file only when nobody listens there (ECONNREFUSED or ENOENT); on any other error it gives up,
// and the window would never open. So a refused abstract address is reported as one where nobody
// listens, which is what it is for this process; everything else is left as the kernel says.
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

extern "C" int connect(int socket, const sockaddr* address, socklen_t length) {
    const long result = ::syscall(SYS_connect, socket, address, length);
    if (result < 0 && errno == EPERM && address &&
        length > static_cast<socklen_t>(offsetof(sockaddr_un, sun_path)) &&
        address->sa_family == AF_UNIX &&
        reinterpret_cast<const sockaddr_un*>(address)->sun_path[0] == '\0')
        errno = ECONNREFUSED;
    return static_cast<int>(result);
}
