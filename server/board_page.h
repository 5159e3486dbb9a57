// The board's page, its script and its style, as they are in
// server/board_page/, built into the program.
#ifndef SERVER_BOARD_PAGE_H
#define SERVER_BOARD_PAGE_H

namespace posting::server {

extern const char kBoardPageHtml[];
extern const char kBoardPageScript[];
extern const char kBoardPageStyle[];

}  // namespace posting::server

#endif
