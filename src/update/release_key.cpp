#include "update/version.h"

namespace cvd::update {
namespace {

// The public half of the release signing key, as the raw 32 bytes of RFC 8032.
// It is stored exactly once in the program and nothing can replace it; the
// private half never leaves the release machine.
const unsigned char kReleasePublicKey[32] = {
    0x38, 0xca, 0x84, 0x92, 0xb8, 0x5d, 0xb9, 0x88, 0xaa, 0x7a, 0x8b, 0x46, 0x88, 0x30, 0x98, 0x4e,
    0x67, 0x78, 0xcb, 0xc2, 0xc8, 0xfe, 0xa4, 0xd1, 0xbf, 0xc4, 0x21, 0x72, 0x76, 0xee, 0x97, 0xc8,
};

}  // namespace

QByteArray releasePublicKey() {
  return QByteArray(reinterpret_cast<const char*>(kReleasePublicKey), sizeof kReleasePublicKey);
}

}  // namespace cvd::update
