// Python's http.server on 127.0.0.1 for tests and benchmarks: serves a directory on a port the
// kernel picks, its request log kept in a file, so a test counts what was downloaded.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace emu::testing {

class HttpServer {
 public:
  // Serves dir; Port() is 0 when the server did not start.
  explicit HttpServer(const std::string& dir) : log_(dir + ".http.log") {
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      FILE* err = std::fopen(log_.c_str(), "w");
      if (err != nullptr) dup2(fileno(err), 2);
      close(out[0]);
      close(out[1]);
      execl("/usr/bin/python3", "python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory",
            dir.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    if (pid_ < 0) {
      close(out[0]);
      return;
    }
    // "Serving HTTP on 127.0.0.1 port N (http://127.0.0.1:N/) ..."
    std::string line;
    char ch = 0;
    while (read(out[0], &ch, 1) == 1 && ch != '\n') line += ch;
    close(out[0]);
    const size_t at = line.find(" port ");
    if (at != std::string::npos) port_ = std::stoi(line.substr(at + 6));
  }
  ~HttpServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::remove(log_.c_str());
  }
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int Port() const { return port_; }
  std::string Url(const std::string& file) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + file;
  }
  // Requests logged so far with this method for /file ("GET", "HEAD").
  int Requests(const std::string& method, const std::string& file) const {
    std::ifstream in(log_);
    std::string line;
    int n = 0;
    const std::string needle = "\"" + method + " /" + file + " ";
    while (std::getline(in, line)) n += line.find(needle) != std::string::npos;
    return n;
  }
  int Downloads(const std::string& file) const { return Requests("GET", file); }

 private:
  std::string log_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace emu::testing
