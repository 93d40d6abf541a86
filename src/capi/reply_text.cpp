/*
 * Repairs the string fields of a protobuf message in place so that they hold well-formed UTF-8.
 * SequenceLength classifies the bytes at one position; IsValid uses it to test a text without
 * copying, and ValidUtf8 uses it to build a repaired copy. MakeTextsValidUtf8 walks the message by
 * reflection, rewrites just the strings that fail the test and recurses into sub-messages.
 */
#include "capi/reply_text.h"

#include <cstdint>
#include <vector>

namespace capi {
namespace {

using google::protobuf::FieldDescriptor;

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// Length of the well-formed sequence starting at s[i], or 0 when ill-formed;
// `bad` gets the length of the maximal ill-formed subpart to replace.
size_t SequenceLength(std::string_view s, size_t i, size_t& bad) {
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t b0 = byte(i);
  bad = 1;
  if (b0 < 0x80) return 1;
  size_t n = 0;
  uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte (Unicode table 3-7)
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    // Continuation bytes 80 to BF, the overlong leads C0 and C1, and F5 to FF cannot start a
    // sequence; bad stays 1.
    return 0;
  }
  // bad grows only once a byte is accepted, so the offending byte starts the next scan. E2 82 41
  // gives bad = 2, hence one U+FFFD and then "A"; E0 80 fails with bad = 1 and gives two.
  for (size_t k = 1; k < n; ++k) {
    if (i + k >= s.size()) return 0;
    const uint8_t b = byte(i + k);
    const bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    if (!ok) return 0;
    bad = k + 1;
  }
  return n;
}

bool IsValid(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t bad = 0;
    const size_t n = SequenceLength(s, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace

std::string ValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t bad = 0;
    const size_t n = SequenceLength(text, i, bad);
    if (n == 0) {
      out += kReplacement;
      // bad is at least 1, so the loop always advances.
      i += bad;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

bool MakeTextsValidUtf8(google::protobuf::Message& message) {
  const auto* reflection = message.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  // ListFields returns only fields that are set, so MutableMessage below does not create absent
  // sub-messages.
  reflection->ListFields(message, &fields);
  bool changed = false;
  for (const FieldDescriptor* field : fields) {
    if (field->type() == FieldDescriptor::TYPE_STRING) {
      if (field->is_repeated()) {
        for (int i = 0; i < reflection->FieldSize(message, field); ++i) {
          std::string scratch;
          const std::string& value = reflection->GetRepeatedStringReference(message, field, i, &scratch);
          if (IsValid(value)) continue;
          reflection->SetRepeatedString(&message, field, i, ValidUtf8(value));
          changed = true;
        }
      } else {
        std::string scratch;
        const std::string& value = reflection->GetStringReference(message, field, &scratch);
        if (IsValid(value)) continue;
        reflection->SetString(&message, field, ValidUtf8(value));
        changed = true;
      }
    } else if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      if (field->is_repeated()) {
        for (int i = 0; i < reflection->FieldSize(message, field); ++i)
          changed |= MakeTextsValidUtf8(*reflection->MutableRepeatedMessage(&message, field, i));
      } else {
        // The |= does not short-circuit: later sub-messages are still repaired once changed is
        // true.
        changed |= MakeTextsValidUtf8(*reflection->MutableMessage(&message, field));
      }
    }
  }
  return changed;
}

}  // namespace capi
