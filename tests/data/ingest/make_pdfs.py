#!/usr/bin/env python3
"""Writes the small PDF fixtures of the document-reading tests (run it here to remake them).

Each PDF is written by hand: a catalog, a page tree, one page per content stream and a
cross-reference table with the true byte offsets. Text uses the standard Helvetica font in
WinAnsi encoding, so byte 0xE9 is an e with acute accent.
"""


def pdf(page_streams):
    """A PDF with one page per content stream, all sharing one Helvetica font."""
    objects = []
    font = len(page_streams) * 2 + 3
    kids = " ".join(f"{3 + 2 * i} 0 R" for i in range(len(page_streams)))
    objects.append(b"<< /Type /Catalog /Pages 2 0 R >>")
    objects.append(f"<< /Type /Pages /Kids [{kids}] /Count {len(page_streams)} >>".encode())
    for i, stream in enumerate(page_streams):
        objects.append(
            f"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Contents {4 + 2 * i} 0 R "
            f"/Resources << /Font << /F1 {font} 0 R >> >> >>".encode())
        objects.append(b"<< /Length %d >>\nstream\n" % len(stream) + stream + b"\nendstream")
    objects.append(b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>")
    return raw(objects)


def raw(objects):
    """A PDF of the given object bodies, numbered from 1, the first being the catalog."""
    out = bytearray(b"%PDF-1.4\n")
    offsets = []
    for number, body in enumerate(objects, start=1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % number + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    for offset in offsets:
        out += b"%010d 00000 n \n" % offset
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    return bytes(out)


def text(*lines):
    parts = [b"BT /F1 12 Tf 20 150 Td 14 TL"]
    for line in lines:
        parts.append(b"(" + line + b") Tj T*")
    parts.append(b"ET")
    return b"\n".join(parts)


box = b"0.5 g 20 20 260 160 re f"  # a grey rectangle: ink, but no text

with open("pages-with-gaps.pdf", "wb") as f:
    f.write(pdf([text(b"First page of the lease."), b"", text(b"   "), text(b"Caf\351 terms on page four.")]))
with open("scanned.pdf", "wb") as f:
    f.write(pdf([box, box, box, box]))
# Hostile page trees: one that contains itself, and one that claims two billion pages.
with open("page-tree-cycle.pdf", "wb") as f:
    f.write(raw([b"<< /Type /Catalog /Pages 2 0 R >>", b"<< /Type /Pages /Kids [2 0 R 3 0 R] /Count 2 >>",
                 b"<< /Type /Pages /Parent 2 0 R /Kids [2 0 R] /Count 1 >>"]))
with open("page-count-lie.pdf", "wb") as f:
    f.write(raw([b"<< /Type /Catalog /Pages 2 0 R >>", b"<< /Type /Pages /Kids [3 0 R] /Count 2000000000 >>",
                 b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 10 10] >>"]))
