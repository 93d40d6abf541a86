#include "orvane_msgs/json_reader.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

using orvane_error::Code;

namespace orvane_msgs {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
// Keeps the document's key order, so a repeated key is applied in text order.
using Json = nlohmann::ordered_json;

orvane_error::Error Fail(std::string text) { return orvane_error::WrapCustom(Code::ParseFailed, text); }

// Measured on the raw text before parsing, so the tree walk below never goes
// deeper than the limit.
bool DepthWithin(std::string_view text, int limit) {
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      if (++depth > limit) return false;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return true;
}

char FoldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  return true;
}

// protoc refuses field names that differ only in case, so at most one field
// folds to a given key; an exact match is still tried first as the cheap path.
const FieldDescriptor* FindField(const Descriptor* d, const std::string& key) {
  if (const FieldDescriptor* f = d->FindFieldByName(key)) return f;
  for (int i = 0; i < d->field_count(); ++i)
    if (EqualFold(d->field(i)->name(), key)) return d->field(i);
  return nullptr;
}

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard alphabet with padding. Line breaks are skipped, as in MIME-wrapped
// text; anything else outside the alphabet, or data after padding, fails.
bool DecodeBase64(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size() / 4 * 3);
  uint32_t acc = 0;
  int bits = 0;
  size_t symbols = 0;
  size_t padding = 0;
  for (char c : in) {
    if (c == '\r' || c == '\n') continue;
    ++symbols;
    if (c == '=') {
      ++padding;
      continue;
    }
    if (padding) return false;
    int v = Base64Value(c);
    if (v < 0) return false;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
      acc &= (1u << bits) - 1;
    }
  }
  return symbols % 4 == 0 && padding <= 2;
}

class Reader {
 public:
  // `obj` is a JSON object.
  bool ReadObject(const Json& obj, Message& msg) {
    const Descriptor* d = msg.GetDescriptor();
    for (const auto& [key, value] : obj.items()) {
      const FieldDescriptor* f = FindField(d, key);
      if (!f) continue;
      if (!ReadField(value, msg, f)) return false;
    }
    return true;
  }

  const std::string& error() const { return mError; }

 private:
  bool ReadField(const Json& v, Message& msg, const FieldDescriptor* f) {
    if (v.is_null()) return true;
    if (!f->is_repeated()) return ReadValue(v, msg, f, false);
    if (!v.is_array()) return Wrong(v, f);
    // A later key naming the same field replaces the list rather than extending it.
    msg.GetReflection()->ClearField(&msg, f);
    for (const Json& item : v)
      if (!ReadValue(item, msg, f, true)) return false;
    return true;
  }

  template <typename T>
  bool Integer(const Json& v, const FieldDescriptor* f, T& out) {
    // nlohmann keeps non-negative literals as unsigned and negative ones as
    // signed; fractions, exponents and quoted numbers are not integers.
    if (v.type() == Json::value_t::number_unsigned) {
      uint64_t u = v.get<uint64_t>();
      if (!std::in_range<T>(u)) return OutOfRange(v, f);
      out = static_cast<T>(u);
      return true;
    }
    if (v.type() == Json::value_t::number_integer) {
      int64_t i = v.get<int64_t>();
      if (!std::in_range<T>(i)) return OutOfRange(v, f);
      out = static_cast<T>(i);
      return true;
    }
    return Wrong(v, f);
  }

  bool Real(const Json& v, const FieldDescriptor* f, double& out) {
    if (!v.is_number()) return Wrong(v, f);
    out = v.get<double>();
    // A literal beyond double's range comes out of the parser as infinity.
    if (!std::isfinite(out)) return OutOfRange(v, f);
    if (f->cpp_type() == FieldDescriptor::CPPTYPE_FLOAT && std::fabs(out) > FLT_MAX) return OutOfRange(v, f);
    return true;
  }

  bool ReadValue(const Json& v, Message& msg, const FieldDescriptor* f, bool add) {
    const Reflection* r = msg.GetReflection();
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32: {
        int32_t x = 0;
        if (!Integer(v, f, x)) return false;
        add ? r->AddInt32(&msg, f, x) : r->SetInt32(&msg, f, x);
        return true;
      }
      case FieldDescriptor::CPPTYPE_INT64: {
        int64_t x = 0;
        if (!Integer(v, f, x)) return false;
        add ? r->AddInt64(&msg, f, x) : r->SetInt64(&msg, f, x);
        return true;
      }
      case FieldDescriptor::CPPTYPE_UINT32: {
        uint32_t x = 0;
        if (!Integer(v, f, x)) return false;
        add ? r->AddUInt32(&msg, f, x) : r->SetUInt32(&msg, f, x);
        return true;
      }
      case FieldDescriptor::CPPTYPE_UINT64: {
        uint64_t x = 0;
        if (!Integer(v, f, x)) return false;
        add ? r->AddUInt64(&msg, f, x) : r->SetUInt64(&msg, f, x);
        return true;
      }
      case FieldDescriptor::CPPTYPE_ENUM: {
        // Enums are open: any int32 is kept as that number.
        int32_t x = 0;
        if (!Integer(v, f, x)) return false;
        add ? r->AddEnumValue(&msg, f, x) : r->SetEnumValue(&msg, f, x);
        return true;
      }
      case FieldDescriptor::CPPTYPE_DOUBLE: {
        double x = 0;
        if (!Real(v, f, x)) return false;
        add ? r->AddDouble(&msg, f, x) : r->SetDouble(&msg, f, x);
        return true;
      }
      case FieldDescriptor::CPPTYPE_FLOAT: {
        double x = 0;
        if (!Real(v, f, x)) return false;
        add ? r->AddFloat(&msg, f, static_cast<float>(x)) : r->SetFloat(&msg, f, static_cast<float>(x));
        return true;
      }
      case FieldDescriptor::CPPTYPE_BOOL: {
        if (!v.is_boolean()) return Wrong(v, f);
        add ? r->AddBool(&msg, f, v.get<bool>()) : r->SetBool(&msg, f, v.get<bool>());
        return true;
      }
      case FieldDescriptor::CPPTYPE_STRING: {
        if (!v.is_string()) return Wrong(v, f);
        std::string s = v.get<std::string>();
        if (f->type() == FieldDescriptor::TYPE_BYTES) {
          std::string bytes;
          if (!DecodeBase64(s, bytes)) {
            mError = fmt::format("json: field {} holds invalid base64 text", f->full_name());
            return false;
          }
          s = std::move(bytes);
        }
        add ? r->AddString(&msg, f, std::move(s)) : r->SetString(&msg, f, std::move(s));
        return true;
      }
      case FieldDescriptor::CPPTYPE_MESSAGE: {
        // The schema has no map fields; a map would need an object here.
        if (!v.is_object()) return Wrong(v, f);
        Message* sub = add ? r->AddMessage(&msg, f) : r->MutableMessage(&msg, f);
        return ReadObject(v, *sub);
      }
    }
    return Wrong(v, f);
  }

  bool Wrong(const Json& v, const FieldDescriptor* f) {
    mError = fmt::format("json: cannot read {} into field {} of type {}", v.type_name(), f->full_name(),
                         f->type_name());
    return false;
  }

  bool OutOfRange(const Json& v, const FieldDescriptor* f) {
    mError = fmt::format("json: number {} does not fit field {} of type {}", v.dump(), f->full_name(),
                         f->type_name());
    return false;
  }

  std::string mError;
};

}  // namespace

orvane_error::Error ReadJson(std::string_view json, Message& out) {
  if (!DepthWithin(json, kJsonMaxDepth))
    return Fail(fmt::format("json: nesting deeper than {} levels", kJsonMaxDepth));
  Json doc;
  try {
    doc = Json::parse(json.begin(), json.end());
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  if (!doc.is_object())
    return Fail(fmt::format("json: cannot read {} into {}, an object is needed", doc.type_name(),
                            out.GetTypeName()));

  std::unique_ptr<Message> fresh(out.New());
  Reader reader;
  if (!reader.ReadObject(doc, *fresh)) return Fail(reader.error());
  out.GetReflection()->Swap(&out, fresh.get());
  return nullptr;
}

}  // namespace orvane_msgs
