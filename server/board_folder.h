// The rounds the board keeps in the leader's state folder: one file per
// round (board/round-N), written whole under another name, synced, then
// renamed, so that a crash leaves the round's file whole or absent. A file
// holds a header (kind, round, time, writers, rows, data length and the
// count of rows in use, each big-endian), then each row in use: its number
// (4 bytes) and its bytes.
#ifndef SERVER_BOARD_FOLDER_H
#define SERVER_BOARD_FOLDER_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "board_round.h"
#include "state_folder.h"

namespace posting::server {

class BoardFolder {
 public:
  // The folder "board" in the state folder at stateDir (made 0700 when
  // missing), for tables of rows x dataLen bytes. Throws std::runtime_error
  // as StateFolder does.
  BoardFolder(const std::string &stateDir, size_t rows, size_t dataLen);

  // Hands the round of each of its files to take, one at a time, in no
  // order; files of another shape or kind, cut short or longer, with rows
  // out of order or of no round, and those half written are removed, and
  // why goes to skipped (one line each).
  void load(const std::function<void(std::shared_ptr<const BoardRound>)> &take,
            std::vector<std::string> &skipped) const;
  // Writes the round's file. Throws std::runtime_error when it cannot.
  void keep(const BoardRound &round) const;
  void forget(uint64_t round) const;

 private:
  bool read(const std::string &name, BoardRound &round, std::string &why) const;

  StateFolder folder_;
  size_t rows_, dataLen_;
};

}  // namespace posting::server

#endif
