#!/usr/bin/python3
"""Writes include/qox_cvbind.h, the installed C header of the image wrapper
layer, from the layer's internal C++ headers (src/cvbind/*.h).

The internal headers name OpenCV's classes; the installed one must stand alone
in C, so every library object becomes an opaque handle type named after its
class and the records are copied field for field. Run it after changing a
wrapper's declaration; the install_cvbind_header_test compares the result with
the internal declarations and with src/cvbind/exports.txt.

    /usr/bin/python3 scripts/gen-cvbind-header.py [--cxx g++]
"""
import argparse
import os
import re
import subprocess
import sys
import textwrap

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SRC = os.path.join(ROOT, "src")
OUT = os.path.join(ROOT, "include", "qox_cvbind.h")

# Family headers in the order of src/cvbind/exports.txt.
FAMILIES = ["core", "dnn", "highgui", "imgcodecs", "videoio", "imgproc", "features2d",
            "objdetect", "aruco", "calib3d", "video", "photo"]
# Headers whose extern "C" blocks hold records of the C boundary.
RECORD_HEADERS = ["records", "features2d", "imgproc"]

C_DECL = re.compile(r'extern "C" __attribute__\(\(visibility\("default"\)\)\)\s+([^;{}]*?);', re.S)
CXX_DECL = re.compile(r'(?<!"C" )__attribute__\(\(visibility\("default"\)\)\)\s+((?:cvbind::)?\w+\s+\w+\s*\([^;{}]*?\));', re.S)
NAME = re.compile(r"(\w+)\s*\($")


def c_types(text):
    text = re.sub(r"cv::Ptr<\s*(?:\w+::)*(\w+)\s*>", r"\1", text)
    text = re.sub(r"\b(?:cv|cvbind|std)::(?:\w+::)*(\w+)", r"\1", text)
    text = re.sub(r"\(\s*\)", "(void)", text)
    return re.sub(r"\s+", " ", text).strip()


def preprocess(cxx):
    tu = "".join(f'#include "cvbind/{f}.h"\n' for f in FAMILIES)
    out = subprocess.run([cxx, "-std=c++20", "-E", "-x", "c++", "-I", SRC, "-I", "/usr/include/opencv4", "-"],
                         input=tu, capture_output=True, text=True, check=True).stdout
    per_file, current = {}, None
    for line in out.splitlines():
        m = re.match(r'# \d+ "([^"]+)"', line)
        if m:
            base = os.path.basename(m.group(1))
            current = base[:-2] if m.group(1).startswith(SRC) and base.endswith(".h") else None
            continue
        if current:
            per_file.setdefault(current, []).append(line)
    return {k: "\n".join(v) for k, v in per_file.items()}


def comments(family):
    """name -> the comment lines written just above its declaration."""
    out, pending = {}, []
    with open(os.path.join(SRC, "cvbind", family + ".h")) as f:
        lines = f.read().splitlines()
    for i, line in enumerate(lines):
        s = line.strip()
        if s.startswith("//"):
            pending.append(s[2:].strip())
            continue
        if s.startswith("CVBIND_API") or s.startswith("CVBIND_VISIBLE"):
            head = s
            j = i
            while "(" not in head and j + 1 < len(lines):
                j += 1
                head += " " + lines[j].strip()
            m = re.search(r"(\w+)\s*\(", head)
            if m and pending:
                out[m.group(1)] = pending
        pending = []
    return out


def records():
    blocks = []
    for family in RECORD_HEADERS:
        with open(os.path.join(SRC, "cvbind", family + ".h")) as f:
            text = f.read()
        for m in re.finditer(r'extern "C" \{\n(.*?)\n\}  // extern "C"', text, re.S):
            blocks.append(m.group(1).strip("\n"))
    # The byte vector's storage is a plain record of core.h outside those blocks.
    with open(os.path.join(SRC, "cvbind", "core.h")) as f:
        m = re.search(r"(// The caller's storage for a byte vector.*?\nstruct StdByteVector \{.*?\n\};)", f.read(), re.S)
    blocks.append(m.group(1))
    text = "\n\n".join(blocks)
    text = re.sub(r"^struct (\w+) \{(.*?)^\};", lambda m: f"typedef struct {m.group(1)} {{{m.group(2)}}} {m.group(1)};",
                  text, flags=re.S | re.M)
    text = re.sub(r"\b(?:cv|cvbind)::(\w+)", r"\1", text)
    return re.sub(r"//\s?(.*)$", r"/* \1 */", text, flags=re.M)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cxx", default="g++")
    args = ap.parse_args()
    pre = preprocess(args.cxx)
    record_text = records()
    record_names = set(re.findall(r"typedef struct (\w+) \{", record_text))
    builtin = {"void", "char", "int", "float", "double", "bool", "size_t", "int8_t", "uint8_t", "int16_t",
               "uint16_t", "int32_t", "uint32_t", "int64_t", "uint64_t", "unsigned", "const"}
    sections, cxx_only, handles = [], [], set()
    for family in FAMILIES:
        notes = comments(family)
        decls = []
        body = pre.get(family, "")
        for m in C_DECL.finditer(body):
            decl = c_types(m.group(1))
            name = NAME.search(decl[: decl.index("(") + 1]).group(1)
            decls.append((name, decl))
            for t in re.findall(r"(\w+)\s*\*", decl):
                if t not in builtin and t not in record_names:
                    handles.add(t)
        for m in CXX_DECL.finditer(body):
            decl = re.sub(r"\s+", " ", m.group(1).replace("cvbind::", ""))
            if "ParamsTo" in decl:
                continue  # the blob detector's conversions: written out below
            cxx_only.append(decl)
        sections.append((family, decls, notes))
    # Only the records' code names types: "degrees */" ends a comment, it is no pointer.
    record_code = re.sub(r"/\*.*?\*/", " ", record_text, flags=re.S)
    for t in re.findall(r"(\w+)\s*\*", record_code):
        if t not in builtin and t not in record_names:
            handles.add(t)

    w = []
    w.append("""/* C interface of the image wrapper layer that libqoxclient.so exports: flat
 * C functions over OpenCV's object interface (matrices, images, features,
 * detectors, video). Generated by scripts/gen-cvbind-header.py from the
 * layer's declarations; do not edit by hand.
 *
 * Handles: every library object lives on the heap behind an opaque pointer
 * that the caller owns and releases with the one <Kind>_Close of its kind
 * (Mat_Close ignores NULL). Arrays cross as {pointer, length} records; an array
 * that a wrapper hands out is freed with the matching _Close (or
 * ByteArray_Release). Small records pass by value. Matrix type codes, flags
 * and enumerations are OpenCV's own numbers.
 *
 * Failures: no wrapper lets an exception reach the caller. When OpenCV refuses
 * an argument the wrapper prints OpenCV's message to standard error and
 * returns a null handle, an empty record, false or 0. Windows need a display
 * (or QT_QPA_PLATFORM=offscreen).
 */
#ifndef QOX_CVBIND_H
#define QOX_CVBIND_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque handles, one type per kind of library object. */""")
    for h in sorted(handles):
        w.append(f"typedef struct {h} {h};")
    w.append("""
/* Records of the C boundary. Lengths are 32-bit signed element counts. A C++
 * host sees them in namespace cvbind, where the library defines them, so that
 * the functions exported under their C++ names (which encode the namespace of
 * a record parameter) resolve; using-declarations keep the plain names. */
#ifdef __cplusplus
namespace cvbind {
#endif""")
    w.append(record_text)
    w.append("""
#ifdef __cplusplus
}  /* namespace cvbind */""")
    w.extend(f"using cvbind::{r};" for r in sorted(record_names))
    w.append("#endif")
    for family, decls, notes in sections:
        w.append(f"\n/* ---- {family} ({len(decls)}) ---- */")
        for name, decl in decls:
            if name in notes:
                w.append("")
                w.extend(textwrap.wrap(" ".join(notes[name]), 96, initial_indent="/* ",
                                       subsequent_indent=" * ") or ["/*"])
                w[-1] += " */"
            w.append(decl + ";")
    w.append("""
#ifdef __cplusplus
} /* extern "C" */
#endif
""")
    if cxx_only:
        w.append("""#ifdef __cplusplus
/* The matchers' k-nearest search with parameters is exported under its C++
 * name only (it overloads the plain form), so only C++ hosts can call it. The
 * handle from <Kind>_Create is the library's shared pointer: pass it as
 * reinterpret_cast<cv::Ptr<cv::BFMatcher>*>(matcher). */
namespace cv {
class Mat;
class BFMatcher;
class FlannBasedMatcher;
template <typename T>
struct Ptr;
}  // namespace cv
""")
        for d in cxx_only:
            w.append(d + ";")
        w.append("#endif\n")
    w.append("""#if defined(__cplusplus) && defined(OPENCV_FEATURES_2D_HPP)
/* The blob detector's parameter conversions take OpenCV's own record, so they
 * are for C++ hosts that include <opencv2/features2d.hpp> before this header.
 * Exported under their C++ names, which encode cvbind::SimpleBlobDetectorParams. */
cv::SimpleBlobDetector::Params ConvertCParamsToCPPParams(cvbind::SimpleBlobDetectorParams params);
cvbind::SimpleBlobDetectorParams ConvertCPPParamsToCParams(const cv::SimpleBlobDetector::Params& params);
#endif
""")
    w.append("#endif /* QOX_CVBIND_H */")
    text = "\n".join(w) + "\n"
    text = re.sub(r"\n{3,}", "\n\n", text)
    with open(OUT, "w") as f:
        f.write(text)
    print(f"{OUT}: {sum(len(d) for _, d, _ in sections)} C functions, {len(cxx_only)} C++, {len(handles)} handle kinds")


if __name__ == "__main__":
    sys.exit(main())
