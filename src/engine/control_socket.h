// --control-socket PATH: a Unix socket that takes one command a connection
// (a line: status, pause, resume, max-rate N, batch-size N, cut-over),
// answers it (RunControl::Command) and closes. Only the owner may connect:
// the socket is made with mode 0600, and a peer of another user is
// refused. Created at the start of the run and removed at its end; a PATH
// that exists is refused unless it is a stale socket of the same user (one
// nobody listens on), which is replaced.
#pragma once

#include <string>
#include <thread>

#include "engine/pause.h"

namespace qel::engine {

class ControlSocket {
 public:
  // Throws db::Error (the errno and what is wrong with `path`) when the
  // socket cannot be made.
  ControlSocket(const std::string& path, RunControl& control);
  ~ControlSocket();
  ControlSocket(const ControlSocket&) = delete;
  ControlSocket& operator=(const ControlSocket&) = delete;

 private:
  void Serve();
  void Answer(int fd);

  std::string path_;
  RunControl& control_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  unsigned long inode_ = 0;
  std::thread thread_;
};

}  // namespace qel::engine
