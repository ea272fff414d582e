// A stand-in for the app's end of the frame socket that a test can kill mid-frame.
//   frame_listener PATH   listens at PATH, accepts one connection, reads until it has some
//                         bytes of a frame, prints "mid", then waits to be killed
#include <cstdio>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

int main(int argc, char** argv) {
  if (argc != 2) return 64;
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, argv[1], sizeof addr.sun_path - 1);
  ::unlink(argv[1]);
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 1) != 0) return 1;
  std::printf("listening\n");
  std::fflush(stdout);
  int c = ::accept(s, nullptr, nullptr);
  if (c < 0) return 1;
  // The head of a frame message and a little of its body, then stop reading.
  char buf[512];
  ssize_t got = 0;
  while (got < 256) {
    ssize_t n = ::read(c, buf, sizeof buf < static_cast<size_t>(256 - got) ? sizeof buf : static_cast<size_t>(256 - got));
    if (n <= 0) return 1;
    got += n;
  }
  std::printf("mid\n");
  std::fflush(stdout);
  for (;;) ::pause();
}
