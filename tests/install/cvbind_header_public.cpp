// The installed header's side of the comparison (see cvbind_header.h).
#include <qox_cvbind.h>

#include <typeinfo>

#include "install/cvbind_header.h"

namespace qox_install {
namespace {

// Referenced through a volatile table so that the linker must resolve every
// declared function in libqoxclient.so.
#define QOX_WRAPPER(fn) reinterpret_cast<const void*>(&::fn),
const void* const volatile kAddresses[] = {
#include "cvbind_wrappers.inc"
    reinterpret_cast<const void*>(&::BFMatcher_KnnMatchWithParams),
    reinterpret_cast<const void*>(&::FlannBasedMatcher_KnnMatchWithParams),
};
#undef QOX_WRAPPER

}  // namespace

Declarations PublicDeclarations() {
  Declarations d;
  for (const void* address : kAddresses) {
    if (address == nullptr) d.functions["(unresolved)"] = "";
  }
#define QOX_WRAPPER(fn) d.functions[#fn] = TypeText(typeid(&::fn).name());
#include "cvbind_wrappers.inc"
  QOX_WRAPPER(BFMatcher_KnnMatchWithParams)
  QOX_WRAPPER(FlannBasedMatcher_KnnMatchWithParams)
#undef QOX_WRAPPER
#define QOX_RECORD(name) d.records[#name] = {sizeof(::name), alignof(::name)};
  QOX_CVBIND_RECORDS(QOX_RECORD)
#undef QOX_RECORD
  return d;
}

}  // namespace qox_install
