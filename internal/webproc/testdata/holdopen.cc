// A stand-in web server process for tests: copied under a web server's name
// (nginx, httpd, ...) it holds the files named on its command line open for
// appending and waits, so /proc shows what a real server would.
//
//   holdopen [-root] [-pipe] [-seconds N] file...
//
// -root: when run set-user-ID root, first make every id 0 (as the privileged
// helper does), so the unprivileged caller can no longer signal it.
// -pipe: also hold a pipe open. It prints "ready" on standard output once the
// files are open, then waits N seconds (default 120) or until it is killed.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  int seconds = 120;
  int i = 1;
  for (; i < argc; ++i) {
    if (std::strcmp(argv[i], "-root") == 0) {
      if (geteuid() == 0 && getuid() != 0 && setuid(0) != 0) return 3;
    } else if (std::strcmp(argv[i], "-pipe") == 0) {
      int p[2];
      if (pipe(p) != 0) return 4;
    } else if (std::strcmp(argv[i], "-seconds") == 0 && i + 1 < argc) {
      seconds = std::atoi(argv[++i]);
    } else {
      break;
    }
  }
  for (; i < argc; ++i) {
    if (open(argv[i], O_WRONLY | O_APPEND | O_CREAT, 0644) < 0) {
      std::perror(argv[i]);
      return 2;
    }
  }
  std::puts("ready");
  std::fflush(stdout);
  sleep(static_cast<unsigned>(seconds));
  return 0;
}
