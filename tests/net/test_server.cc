// test_server.cc: a server of the client/server protocol for the tests,
// built over the engine library.
//
//   zqtest_server [--search DIR] [--dir DIR] [--version N] [--refuse-first]
//                 [--user NAME --password WORD] [--packet-size N]
//                 [--scramble XX] [--fault PLAN]... [--record-area N] [--log FILE]
//
// It listens on 127.0.0.1 on a port the system chooses, writes "port N" and
// a newline to standard output, and serves every connection in a child
// process of its own: the child takes the connection over through the
// network driver with the hand-over text "tcp=N", starts a session, answers
// the login and then every request through the handler table. The server
// ends on SIGTERM, or by itself after a minute, so that a test that dies
// leaves nothing behind. --search names the directory of the plug-in table
// the session searches (the driver's row); --dir puts a directory before it
// in the search list (where the collections the server holds are found);
// --scramble gives ZQNSCRAMBLE.
//
// Login as the server sees it (the client's side is in connections.cc):
//   "2" 249, "2" version, "i" packet size, "s" user, "s" password, "s" host,
//   and from clients above version 13 a trailing "2". Reply "2" status,
//   then "i" the packet size and, to clients above 13, "2" the server's
//   version; or status 1 and an error record: (65, 49) refuses version 67
//   (--refuse-first, as old servers do), (65, 62) refuses the credentials.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/net/test_server.h"

namespace zq::test {
namespace {

constexpr uint16_t kOldVersion = 13;
constexpr int32_t kLoginBufferSize = 256;
constexpr int32_t kSubRefused = 49;
constexpr int32_t kSubCredentials = 62;
constexpr int kLifetimeSeconds = 60;

struct Settings {
  ServerOptions options;
  std::string search;
  std::string dir;
  std::string scramble;
  std::string log;
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr, "zqtest_server: %s\n", why);
  std::exit(2);
}

Settings parse_arguments(int argc, char** argv) {
  Settings settings;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--refuse-first") {
      settings.options.refuse_first = true;
      continue;
    }
    if (i + 1 == argc) usage("an option lacks its value");
    const char* value = argv[++i];
    if (option == "--search") {
      settings.search = value;
    } else if (option == "--dir") {
      settings.dir = value;
    } else if (option == "--version") {
      settings.options.version = static_cast<uint16_t>(std::atoi(value));
    } else if (option == "--user") {
      settings.options.user = value;
    } else if (option == "--password") {
      settings.options.password = value;
    } else if (option == "--packet-size") {
      settings.options.packet_size = std::atoi(value);
    } else if (option == "--scramble") {
      settings.scramble = value;
    } else if (option == "--record-area") {
      settings.options.record_area = static_cast<uint16_t>(std::atoi(value));
    } else if (option == "--log") {
      settings.log = value;
    } else if (option == "--fault") {
      std::string why;
      if (!parse_fault_plan(value, settings.options.plan, why)) usage(why.c_str());
    } else {
      usage("unknown option");
    }
  }
  if (settings.options.packet_size < 16 || settings.options.packet_size > 32767) usage("bad packet size");
  return settings;
}

// The scrambling byte the client used (ZQNSCRAMBLE, FF when unset).
unsigned char scramble_byte(ZQSESS* s) {
  const char* text = zqugenv(s, "ZQNSCRAMBLE");
  return text != nullptr && text[0] != '\0' ? static_cast<unsigned char>(std::strtoul(text, nullptr, 16)) : 0xFF;
}

std::string unscramble(const char* text, unsigned char key) {
  std::string plain(text);
  for (char& c : plain) c = static_cast<char>(c ^ key);
  return plain;
}

// Answers the login exchanges. The version and packet size agreed, or -1
// when the connection is to end (the reply, if any, sent).
int log_in(Connection& c, unsigned char* login_buffer, int32_t* packet_size, uint16_t* version) {
  const ServerOptions& options = *c.options;
  uint32_t logins = 0;
  for (;;) {
    // The login is read and answered in old-form records and 256-byte packets.
    if (zqnfbbuf(c.s, c.channel, login_buffer, kLoginBufferSize, 0, 0) != 0) return -1;
    uint16_t opcode = 0;
    uint16_t client_version = 0;
    int client_packet = 0;
    char user[64];
    char password[64];
    char host[128];
    uint16_t user_room = sizeof user;
    uint16_t password_room = sizeof password;
    uint16_t host_room = sizeof host;
    // Every form opens with the opcode and the version offered, which chooses the form of the rest.
    if (zqnscanf(c.s, c.channel, "22", &opcode, &client_version) != 0 || opcode != kRequestLogin) return -1;
    const std::optional<RequestForm> form = request_form(kRequestLogin, client_version);
    if (!form) return -1;
    const std::string rest = reader_format(form->request[0], 2);
    if (zqnscanf(c.s, c.channel, rest.c_str(), &client_packet, &user_room, user, &password_room, password,
                 &host_room, host) != 0)
      return -1;
    const bool first = form->request[1] != nullptr;  // the newer form's trailer, and the version in the reply
    uint16_t trailer = 0;
    if (first && zqnscanf(c.s, c.channel, form->request[1], &trailer) != 0) return -1;
    const std::string plain_user = unscramble(user, scramble_byte(c.s));
    std::fprintf(c.log, "login version=%u packet=%d user=%s host=%s\n", client_version, client_packet,
                 plain_user.c_str(), host);

    if (first && options.refuse_first) {
      if (reply_error(c, ZQENET, kSubRefused, kWhoServer, "") != 0) return -1;
      continue;  // the client comes back with version 13
    }
    const std::string plain_password = unscramble(password, scramble_byte(c.s));
    const bool known = options.user.empty() || (plain_user == options.user && plain_password == options.password);
    explicit_bzero(password, sizeof password);
    if (!known) {
      (void)reply_error(c, ZQENET, kSubCredentials, kWhoServer, "");
      return -1;
    }
    int size = client_packet < options.packet_size ? client_packet : options.packet_size;
    if (planned_fault(options.plan, kRequestLogin, ++logins) == Fault::kPacketSize) size = 8;
    const uint16_t ok = 0;
    const int sent = first ? zqnprntf(c.s, c.channel, "2i2", &ok, &size, &options.version)
                           : zqnprntf(c.s, c.channel, "2i", &ok, &size);
    if (sent != 0 || size < 16) return -1;
    *packet_size = size;
    // Error records carry their text when both sides are of version 65 or later.
    *version = first ? (client_version < options.version ? client_version : options.version) : kOldVersion;
    return 0;
  }
}

// Serves one connection, taken over as descriptor fd, to its end, with the
// joined handler table.
int serve(const Settings& settings, std::span<const HandlerRow> joined, int fd) {
  ZQSESS* s = nullptr;
  const int32_t started = zqapiini(0, 0, nullptr, 0, &s);
  if (started != 0 && started != ZQEDIR) return 10;
  std::string search = settings.dir;
  if (!settings.search.empty()) search += (search.empty() ? "" : ";") + settings.search;
  if (!search.empty()) (void)zqupenv(s, ("ZELSEARCH=" + search).c_str());
  if (!settings.scramble.empty()) (void)zqupenv(s, ("ZQNSCRAMBLE=" + settings.scramble).c_str());
  std::FILE* log = settings.log.empty() ? std::fopen("/dev/null", "a") : std::fopen(settings.log.c_str(), "a");
  if (log == nullptr) return 11;
  std::setvbuf(log, nullptr, _IOLBF, 0);  // each line is there before the reply
  char spec[64];
  std::snprintf(spec, sizeof spec, "tcp=%d", fd);
  ZQNFB* channel = zqnserve(s, spec);
  if (channel == nullptr) {
    std::fprintf(log, "take-over failed: %d/%d\n", zqegerr(s), zqegsub(s));
    return 12;
  }
  ConnectionState state(s);
  Connection c{s, channel, log, &settings.options, Fault::kNone, &state};
  unsigned char login_buffer[kLoginBufferSize];
  int32_t packet_size = 0;
  uint16_t version = 0;
  int status = 0;
  if (log_in(c, login_buffer, &packet_size, &version) == 0) {
    std::vector<unsigned char> buffer(static_cast<std::size_t>(packet_size));
    std::map<uint16_t, uint32_t> seen;  // how often each opcode came
    (void)zqnfbbuf(s, channel, buffer.data(), packet_size, version, 0);
    for (;;) {
      uint16_t opcode = 0;
      if (zqnscanf(s, channel, "2", &opcode) != 0) break;  // the client has gone
      const RequestFormat* request = find_request(opcode);
      const HandlerRow* row = request != nullptr ? find_handler(joined, opcode) : nullptr;
      // The rest of a request refused cannot be read: say so and hang up.
      if (request != nullptr && !request_form(*request, settings.options.version)) {
        std::fprintf(log, "request %u %s refused: not taken at version %u\n", opcode, request->name,
                     settings.options.version);
        (void)refuse_request(c, "request not taken at the server's version");
        status = 14;
        break;
      }
      if (row == nullptr) {
        std::fprintf(log, "request %u not served\n", opcode);
        (void)refuse_request(c, "request not served");
        status = 13;
        break;
      }
      std::fprintf(log, "request %u %s\n", opcode, request->name);
      c.due = planned_fault(settings.options.plan, opcode, ++seen[opcode]);
      const bool close_after = c.due == Fault::kCloseAfter;
      if (row->handler(c, *request) != 0 || close_after) break;
    }
    (void)zqnfbbuf(s, channel, nullptr, 0, 0, 0);
  } else {
    (void)zqnfbbuf(s, channel, nullptr, 0, 0, 0);
  }
  state.release_all();  // the client has gone
  (void)zqnclose(s, channel);
  std::fclose(log);
  (void)zqapitrm(s);
  return status;
}

// A listener on 127.0.0.1 and a port of the system's choosing.
int listen_on_loopback(int* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(address.sin_port);
  return fd;
}

}  // namespace
}  // namespace zq::test

int main(int argc, char** argv) {
  using namespace zq::test;
  const Settings settings = parse_arguments(argc, argv);
  std::vector<HandlerRow> joined;
  std::string why;
  if (!join_handlers(handler_files(), joined, why)) {
    std::fprintf(stderr, "zqtest_server: %s\n", why.c_str());
    return 1;
  }
  int port = 0;
  const int listener = listen_on_loopback(&port);
  if (listener < 0) {
    std::perror("zqtest_server: listen");
    return 1;
  }
  (void)::signal(SIGCHLD, SIG_IGN);  // children are reaped by the system
  (void)::signal(SIGPIPE, SIG_IGN);
  ::alarm(kLifetimeSeconds);
  std::printf("port %d\n", port);
  std::fflush(stdout);
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::perror("zqtest_server: accept");
      return 1;
    }
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(listener);
      (void)::signal(SIGCHLD, SIG_DFL);
      ::alarm(kLifetimeSeconds);
      std::_Exit(serve(settings, joined, fd));
    }
    ::close(fd);  // the child holds the connection now
  }
}
