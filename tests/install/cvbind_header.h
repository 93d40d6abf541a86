#pragma once
// The installed header of the image wrapper layer (qox_cvbind.h) held against
// the layer's own declarations. The two sides cannot share a translation unit:
// both declare the same C functions over different handle types (an opaque
// `Mat` against `cv::Mat`), which C++ rejects as conflicting. So each side
// lists its function types and record sizes in its own file, spelled as
// demangled type names in which namespaces and OpenCV's shared-pointer holder
// are dropped; the test compares the lists.

#include <cstddef>
#include <map>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

namespace qox_install {

// The records of the C boundary.
#define QOX_CVBIND_RECORDS(X)                                                                                   \
  X(Scalar) X(ByteArray) X(Mats) X(Point) X(Point2f) X(Point3f) X(Size) X(Rect) X(Points) X(Points2f)           \
  X(Points3f) X(Contours) X(Rects) X(IntVector) X(FloatVector) X(CStrings) X(KeyPoint) X(KeyPoints) X(DMatch)   \
  X(DMatches) X(MultiDMatches) X(SimpleBlobDetectorParams) X(RotatedRect) X(Size2f) X(RotatedRect2f) X(Moment) \
  X(StdByteVector)

struct Layout {
  size_t size;
  size_t align;
  bool operator==(const Layout&) const = default;
};

struct FunctionType {
  const char* name;
  const std::type_info* type;
};

struct Declarations {
  std::map<std::string, std::string> functions;  // name -> normalized type
  std::map<std::string, Layout> records;
};

// From qox_cvbind.h; every function's address is taken, so the test program
// links only if libqoxclient.so exports each declared name.
Declarations PublicDeclarations();
// From src/cvbind/*.h.
Declarations InternalDeclarations();

// The demangled name of a type_info's mangled name.
std::string Demangled(const char* mangled);
// A type's demangled name with every namespace qualifier and cv::Ptr<> holder
// removed, after replacing each alias's spelling (first) by its name (second).
std::string TypeText(const char* mangled, const std::vector<std::pair<std::string, std::string>>& aliases = {});

// Defined in C (cvbind_header_c.c): the header compiles as C99 and links.
extern "C" int QoxCvbindHeaderFromC(void);

// Defined in cvbind_header_cxx.cpp, which includes OpenCV's features module
// before the header: the blob detector's parameters converted there and back
// through the library's two C++ helpers.
bool BlobParamsRoundTripFromCxx();

}  // namespace qox_install
