// The benchmark's peer: a 10,000-item ncurses menu in an 80x25 pseudo-terminal, fed keys.
#include <menu.h>
#include <ncurses.h>
#include <pty.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// The peer's menu program, run in the pseudo-terminal's child.
[[noreturn]] void MenuChild(int count) {
  setenv("TERM", "xterm", 1);
  initscr();
  cbreak();
  noecho();
  keypad(stdscr, TRUE);
  std::vector<std::string> names(static_cast<size_t>(count));
  std::vector<ITEM*> items(size_t(count) + 1, nullptr);
  for (int i = 0; i < count; ++i) {
    names[size_t(i)] = "A setting with a prompt " + std::to_string(i);
    items[size_t(i)] = new_item(names[size_t(i)].c_str(), "[ ]");
  }
  MENU* menu = new_menu(items.data());
  set_menu_format(menu, 20, 1);
  post_menu(menu);
  refresh();
  for (int c; (c = getch()) != 'q';) {
    if (c == KEY_DOWN) menu_driver(menu, REQ_DOWN_ITEM);
    else if (c == KEY_NPAGE) menu_driver(menu, REQ_SCR_DPAGE);
    refresh();
  }
  unpost_menu(menu);
  free_menu(menu);
  for (int i = 0; i < count; ++i) free_item(items[size_t(i)]);
  endwin();
  _exit(0);
}

}  // namespace

// Seconds from the menu's first screen to the program's exit, fed the keys once it is shown.
double Peer(int count, const std::string& keys) {
  struct winsize ws = {25, 80, 0, 0};
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) return 0;
  if (pid == 0) MenuChild(count);
  size_t sent = 0;
  bool shown = false;
  std::string seen;
  char buf[65536];
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    fd_set rd, wr;
    FD_ZERO(&rd);
    FD_ZERO(&wr);
    FD_SET(master, &rd);
    if (shown && sent < keys.size()) FD_SET(master, &wr);
    if (select(master + 1, &rd, &wr, nullptr, nullptr) < 0) break;
    if (FD_ISSET(master, &rd)) {
      const ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) break;
      if (!shown) {
        seen.append(buf, size_t(n));
        // The last row of the first page drawn: the menu waits for keys.
        if (seen.find("prompt 19") != std::string::npos) {
          shown = true;
          start = std::chrono::steady_clock::now();
        }
      }
    }
    if (shown && sent < keys.size() && FD_ISSET(master, &wr)) {
      const ssize_t n = write(master, keys.data() + sent, std::min<size_t>(keys.size() - sent, 48));
      if (n > 0) sent += size_t(n);
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  close(master);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return took.count();
}
