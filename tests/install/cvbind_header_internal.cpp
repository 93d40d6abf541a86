// The wrapper layer's own side of the comparison (see cvbind_header.h). Only
// types are read here: nothing is called, so nothing of cvbind is linked.
#include <typeinfo>

#include "cvbind/aruco.h"
#include "cvbind/calib3d.h"
#include "cvbind/core.h"
#include "cvbind/dnn.h"
#include "cvbind/features2d.h"
#include "cvbind/highgui.h"
#include "cvbind/imgcodecs.h"
#include "cvbind/imgproc.h"
#include "cvbind/objdetect.h"
#include "cvbind/photo.h"
#include "cvbind/video.h"
#include "cvbind/videoio.h"
#include "install/cvbind_header.h"

namespace qox_install {
namespace {

// An alias's full spelling (as demangled) and the handle kind the installed
// header names it by. Through a pointer, so that incomplete types work too.
template <typename T>
std::pair<std::string, std::string> Alias(const char* name) {
  std::string spelling = Demangled(typeid(T*).name());
  spelling.pop_back();
  return {spelling, name};
}

// A table rather than code per function: one constant array keeps this file
// quick to compile. The two members exported under their C++ names live in
// the global namespace.
#define QOX_WRAPPER(fn) {#fn, &typeid(&cvbind::wrap::fn)},
const FunctionType kTypes[] = {
#include "cvbind_wrappers.inc"
    {"BFMatcher_KnnMatchWithParams", &typeid(&::BFMatcher_KnnMatchWithParams)},
    {"FlannBasedMatcher_KnnMatchWithParams", &typeid(&::FlannBasedMatcher_KnnMatchWithParams)}};
#undef QOX_WRAPPER

}  // namespace

Declarations InternalDeclarations() {
  // Nested lists first: their spelling contains that of their elements.
  const std::vector<std::pair<std::string, std::string>> aliases = {
      Alias<cvbind::PointsVector>("PointsVector"),   Alias<cvbind::Points2fVector>("Points2fVector"),
      Alias<cvbind::Points3fVector>("Points3fVector"), Alias<cvbind::PointVector>("PointVector"),
      Alias<cvbind::Point2fVector>("Point2fVector"), Alias<cvbind::Point3fVector>("Point3fVector"),
      Alias<cvbind::ArucoDictionary>("ArucoDictionary")};
  Declarations d;
  for (const auto& [name, type] : kTypes) d.functions[name] = TypeText(type->name(), aliases);
#define QOX_RECORD(name) d.records[#name] = {sizeof(cvbind::name), alignof(cvbind::name)};
  QOX_CVBIND_RECORDS(QOX_RECORD)
#undef QOX_RECORD
  return d;
}

}  // namespace qox_install
