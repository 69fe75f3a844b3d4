#pragma once
// How a stream's deadline plan is handed to libtorrent.
//
// libtorrent's picker fills each peer's request queue with seconds of
// transfer from every piece that has a non-zero priority, in its own order,
// and a peer answers requests in the order they came; its deadline requests
// only start once a peer's queue is under two seconds. So on a limited line
// a plan handed over whole has the piece a reader waits for queue behind
// pieces that are needed much later.
//
// Only the front of the plan is handed over: its first pieces in deadline
// order, with their deadlines. The torrent is downloaded sequentially, so the
// picker takes the pieces due first (top priority) and then the rest of the
// front in piece order: a reader's next pieces come in the order it reads
// them, and a pinned piece far down the file waits at most one front. The
// rest of the plan gets priority 0 until pieces finish and it moves up. The
// front starts small and grows by a piece for each of its pieces that
// finishes, up to a few seconds of transfer at the rate seen; libtorrent
// stops asking (end-game mode) as soon as it finds no piece left to ask for,
// so the front must stay ahead of its request queue.

#include <QtGlobal>

#include <set>
#include <utility>
#include <vector>

namespace cvd {

struct PlanHandOver {
  // (piece, deadline ms), most urgent first.
  std::vector<std::pair<int, int>> front;
  // The first `due` pieces of the front are due first: the earliest deadline,
  // and every other reader's piece with that deadline.
  int due = 0;
};

// The front a stream starts with, and starts again with after a reader jumped.
int frontStartPieces(int pieceLength);
// The most the front grows to at a rate of bytesPerSecond with that many peers.
int frontLimitPieces(int pieceLength, qint64 bytesPerSecond, int peers);

// wanted: the plan's missing pieces with their deadlines (any order);
// underReaders: the pieces under read positions, which go first among pieces
// of the same deadline.
PlanHandOver handOverPlan(const std::vector<std::pair<int, int>>& wanted, const std::set<int>& underReaders,
                          int frontPieces);

}  // namespace cvd
