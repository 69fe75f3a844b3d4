/*
 * Turns a byte budget into a number of pieces and cuts that many of the most urgent ones out of a
 * plan. The limit follows the rate and the peer count but never falls below the starting size. The
 * cut then marks how many of its leading pieces are due first. Nothing is kept between calls.
 */
#include "engine/plan_handover.h"

#include <algorithm>
#include <tuple>

namespace cvd {

namespace {

constexpr qint64 kFrontStartBytes = 1024 * 1024;
constexpr int kFrontMinPieces = 2;
// More than libtorrent's request queue (three seconds of transfer), so the
// picker always finds a piece of the front left to ask for.
constexpr qint64 kFrontSeconds = 4;
constexpr int kFrontMaxPieces = 1 << 16;

// Rounds up: 1 MiB is 4 pieces of 256 KiB, or 1 of 4 MiB. The cap applies in 64 bits, before the
// cast to int. pieceLength must be above 0.
int piecesFor(qint64 bytes, int pieceLength) {
  return int(std::min<qint64>((bytes + pieceLength - 1) / pieceLength, kFrontMaxPieces));
}

}  // namespace

int frontStartPieces(int pieceLength) {
  if (pieceLength <= 0) return kFrontMinPieces;
  return std::max(kFrontMinPieces, piecesFor(kFrontStartBytes, pieceLength));
}

int frontLimitPieces(int pieceLength, qint64 bytesPerSecond, int peers) {
  const int start = frontStartPieces(pieceLength);
  if (pieceLength <= 0) return start;
  const int byRate = piecesFor(std::max<qint64>(bytesPerSecond, 0) * kFrontSeconds, pieceLength);
  return std::max({start, byRate, std::clamp(peers, 0, kFrontMaxPieces)});
}

PlanHandOver handOverPlan(const std::vector<std::pair<int, int>>& wanted, const std::set<int>& underReaders,
                          int frontPieces) {
  struct Entry {
    int deadline;
    // False sorts before true, so a reader's piece wins a tie.
    bool notUnderReader;
    int piece;
  };
  std::vector<Entry> order;
  order.reserve(wanted.size());
  for (const auto& [piece, deadline] : wanted) order.push_back({deadline, underReaders.count(piece) == 0, piece});
  const auto earlier = [](const Entry& a, const Entry& b) {
    return std::tie(a.deadline, a.notUnderReader, a.piece) < std::tie(b.deadline, b.notUnderReader, b.piece);
  };
  // A frontPieces of 0 or less still yields one piece unless the plan is empty.
  const size_t count = std::min(order.size(), size_t(std::max(frontPieces, 1)));
  std::partial_sort(order.begin(), order.begin() + std::ptrdiff_t(count), order.end(), earlier);

  PlanHandOver out;
  for (size_t i = 0; i < count; ++i) out.front.emplace_back(order[i].piece, order[i].deadline);
  if (count == 0) return out;
  out.due = 1;
  // Reader pieces lead their tie, so the first mismatch ends the count: reader pieces 5 and 40 at
  // 0 ms, then pinned piece 0 at 0 ms, give 2.
  while (size_t(out.due) < count && !order[0].notUnderReader && !order[size_t(out.due)].notUnderReader &&
         order[size_t(out.due)].deadline == order[0].deadline)
    ++out.due;
  return out;
}

}  // namespace cvd
