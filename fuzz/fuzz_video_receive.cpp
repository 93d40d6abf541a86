// The receive path of a remote robot's samples, from the sample as delivered
// by the data channel to the write into the host's texture block: image lists
// decoded as video (colour and depth), audio and proprioception re-serialized.
// Texture slot 0 is a registered block of fixed size, slot 1 a smaller one with
// the other channel order. Input: repeated [u16 length, serialized
// DataMessage], one session's decoder across them (codec state carries over).
#include <cstdint>
#include <memory>
#include <vector>

#include "orvane/sample_converter.h"

namespace {
// The size the host registered: 64 x 48 four-byte pixels, and a quarter of it.
constexpr size_t kTextureBytes = 64 * 48 * 4;
constexpr size_t kSmallTextureBytes = kTextureBytes / 4;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Fresh blocks each run: a write past either end is caught by ASan.
  std::vector<uint8_t> block(kTextureBytes);
  std::vector<uint8_t> small(kSmallTextureBytes);
  orvane::TextureSlots textures;
  textures[0] = orvane_msgs::MemMappedTexture{block, 0};
  textures[1] = orvane_msgs::MemMappedTexture{small, 1};
  orvane::DataDecoder decoder(std::make_shared<orvane::ReceivedWorkspaces>());
  size_t pos = 0;
  while (pos + 2 <= size) {
    const size_t n = std::min<size_t>(size_t{data[pos]} << 8 | data[pos + 1], size - pos - 2);
    pos += 2;
    orvane_msgs::DataMessage sample;
    const bool parsed = sample.ParseFromArray(data + pos, static_cast<int>(n));
    pos += n;
    if (!parsed) continue;
    (void)decoder.Decode(sample, textures);
  }
  return 0;
}
