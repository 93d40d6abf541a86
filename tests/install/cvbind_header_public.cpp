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

// A table rather than code per function: one constant array keeps this file
// quick to compile.
#define QOX_WRAPPER(fn) {#fn, &typeid(&::fn)},
const FunctionType kTypes[] = {
#include "cvbind_wrappers.inc"
    QOX_WRAPPER(BFMatcher_KnnMatchWithParams) QOX_WRAPPER(FlannBasedMatcher_KnnMatchWithParams)};
#undef QOX_WRAPPER

}  // namespace

Declarations PublicDeclarations() {
  Declarations d;
  for (const void* address : kAddresses) {
    if (address == nullptr) d.functions["(unresolved)"] = "";
  }
  for (const auto& [name, type] : kTypes) d.functions[name] = TypeText(type->name());
#define QOX_RECORD(name) d.records[#name] = {sizeof(::name), alignof(::name)};
  QOX_CVBIND_RECORDS(QOX_RECORD)
#undef QOX_RECORD
  return d;
}

}  // namespace qox_install
