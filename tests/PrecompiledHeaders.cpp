// Gives each test folder's precompiled-header target a source to build; the headers themselves
// are named in tests/CMakeLists.txt.
