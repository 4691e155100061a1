#include "QORTestNetwork.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

#include "QORTestSupport.h"

namespace {

using Clock = std::chrono::steady_clock;

const char kNetnsFolder[] = "/run/netns";
const char kCutTable[] = "qortyx_cut";

std::string FirstExecutable(const std::vector<std::string>& paths) {
  for (const std::string& p : paths)
    if (access(p.c_str(), X_OK) == 0) return p;
  return std::string();
}

std::string IpProgram() { return FirstExecutable({"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip"}); }
std::string NftProgram() { return FirstExecutable({"/usr/sbin/nft", "/sbin/nft", "/usr/bin/nft"}); }

// Kills every process in the namespace "name" and waits (at most 10 s) for
// each to be gone.
void KillProcessesIn(const std::string& ip, const std::string& name) {
  QORProgramResult pids = QORRunProgram({ip, "netns", "pids", name});
  std::istringstream in(pids.out);
  std::vector<int> fds;
  for (pid_t pid; in >> pid;) {
    int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    kill(pid, SIGKILL);
    if (fd >= 0) fds.push_back(fd);
  }
  Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
  for (int fd : fds) {
    pollfd p{fd, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() > 0) poll(&p, 1, static_cast<int>(left.count()));
    close(fd);
  }
}

// Whether "pid" runs: not gone, and not a zombie that nobody reaped (the
// first process of a container need not reap what it inherits).
bool Running(pid_t pid) {
  if (kill(pid, 0) != 0 && errno == ESRCH) return false;
  std::string stat = QORReadProcFile("/proc/" + std::to_string(pid) + "/stat");
  size_t end = stat.rfind(')');
  return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z';
}

}  // namespace

QORTestNetwork::QORTestNetwork(const std::string& prefix, const std::vector<std::string>& hosts)
    : _prefix(prefix) {
  if (IpProgram().empty()) {
    _unavailable = "no ip program (iproute2) on this machine";
    return;
  }
  RemoveLeftovers(prefix);
  _ready = Make(hosts);
}

QORTestNetwork::~QORTestNetwork() { Remove(); }

bool QORTestNetwork::Ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {IpProgram()};
  argv.insert(argv.end(), args.begin(), args.end());
  QORProgramResult r = QORRunProgram(argv);
  if (r.exitStatus == 0) return true;
  std::string line;
  for (const std::string& a : args) line += " " + a;
  _error = "ip" + line + ": " + r.err;
  return false;
}

bool QORTestNetwork::Make(const std::vector<std::string>& hosts) {
  static int made = 0;
  std::string base = _prefix + "-" + std::to_string(getpid()) + "-" + std::to_string(++made);
  _bridge = base + "-net";
  if (!Ip({"netns", "add", _bridge})) {
    // The first namespace tells whether this machine lets us make any.
    if (_error.find("Operation not permitted") != std::string::npos ||
        _error.find("Permission denied") != std::string::npos)
      _unavailable =
          "this machine does not let the tests make network namespaces (they need "
          "root or CAP_SYS_ADMIN and CAP_NET_ADMIN): " +
          _error;
    return false;
  }
  _made.push_back(_bridge);
  if (!Ip({"-n", _bridge, "link", "add", "br0", "type", "bridge"}) ||
      !Ip({"-n", _bridge, "link", "set", "br0", "up"}))
    return false;
  for (size_t i = 0; i < hosts.size(); ++i) {
    std::string ns = base + "-" + hosts[i];
    std::string address = "10.77.0." + std::to_string(i + 1);
    std::string port = "p" + std::to_string(i);
    if (!Ip({"netns", "add", ns})) return false;
    _made.push_back(ns);
    _namespaces[hosts[i]] = ns;
    _addresses[hosts[i]] = address;
    if (!Ip({"-n", _bridge, "link", "add", port, "type", "veth", "peer", "name", "eth0", "netns",
             ns}) ||
        !Ip({"-n", _bridge, "link", "set", port, "master", "br0", "up"}) ||
        !Ip({"-n", ns, "addr", "add", address + "/24", "dev", "eth0"}) ||
        !Ip({"-n", ns, "link", "set", "eth0", "up"}) || !Ip({"-n", ns, "link", "set", "lo", "up"}))
      return false;
  }
  return true;
}

void QORTestNetwork::Remove() {
  std::string ip = IpProgram();
  if (ip.empty()) return;
  // The hosts first: their ends of the veth pairs go with them.
  for (auto it = _made.rbegin(); it != _made.rend(); ++it) {
    KillProcessesIn(ip, *it);
    QORRunProgram({ip, "netns", "delete", *it});
  }
  _made.clear();
}

void QORTestNetwork::RemoveLeftovers(const std::string& prefix) {
  DIR* dir = opendir(kNetnsFolder);
  if (!dir) return;
  std::vector<std::string> gone;
  std::string start = prefix + "-";
  while (dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    if (name.compare(0, start.size(), start) != 0) continue;
    pid_t pid = atoi(name.c_str() + start.size());
    if (pid > 0 && !Running(pid)) gone.push_back(name);
  }
  closedir(dir);
  std::string ip = IpProgram();
  for (const std::string& name : gone) {
    KillProcessesIn(ip, name);
    QORRunProgram({ip, "netns", "delete", name});
  }
}

std::string QORTestNetwork::Namespace(const std::string& host) const {
  auto it = _namespaces.find(host);
  return it == _namespaces.end() ? std::string() : it->second;
}

std::string QORTestNetwork::Address(const std::string& host) const {
  auto it = _addresses.find(host);
  return it == _addresses.end() ? std::string() : it->second;
}

std::vector<std::string> QORTestNetwork::On(const std::string& host,
                                            const std::vector<std::string>& env,
                                            const std::vector<std::string>& argv) const {
  std::vector<std::string> all = {IpProgram(),     "netns",        "exec",
                                  Namespace(host), "/usr/bin/env", "-i"};
  all.insert(all.end(), env.begin(), env.end());
  all.insert(all.end(), argv.begin(), argv.end());
  return all;
}

bool QORTestNetwork::RunOn(const std::string& host, const std::function<void()>& action) const {
  bool joined = false;
  std::string path = std::string(kNetnsFolder) + "/" + Namespace(host);
  // A thread's own network namespace: the rest of the process stays where
  // it is.
  std::thread worker([&] {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    joined = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) close(fd);
    if (joined) action();
  });
  worker.join();
  return joined;
}

bool QORTestNetwork::WaitForPort(const std::string& host, const std::string& address, int port,
                                 double seconds) const {
  bool reached = false;
  RunOn(host, [&] {
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1) return;
    Clock::time_point deadline =
        Clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
    while (!reached && Clock::now() < deadline) {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0) return;
      int rc = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
      if (rc != 0 && errno == EINPROGRESS) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd p{fd, POLLOUT, 0};
        int error = 0;
        socklen_t size = sizeof error;
        if (poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 1))) == 1 &&
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0)
          rc = error == 0 ? 0 : -1;
      }
      close(fd);
      reached = rc == 0;
      // Refused: nobody listens yet, and nothing tells when someone will.
      if (!reached) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  return reached;
}

bool QORTestNetwork::Cut(const std::string& host, const std::string& address, int port) {
  std::string nft = NftProgram();
  if (nft.empty()) return _error = "no nft program (nftables) on this machine", false;
  QORTempDir dir;
  std::string p = std::to_string(port);
  std::string rules = dir.Write(
      "cut.nft", std::string("table inet ") + kCutTable + " {\n" +
                     "  chain output { type filter hook output priority 0; policy accept;\n" +
                     "    ip daddr " + address + " tcp dport " + p + " drop; }\n" +
                     "  chain input { type filter hook input priority 0; policy accept;\n" +
                     "    ip saddr " + address + " tcp sport " + p + " drop; }\n}\n");
  QORProgramResult r =
      QORRunProgram({IpProgram(), "netns", "exec", Namespace(host), nft, "-f", rules});
  if (r.exitStatus != 0) _error = "nft -f: " + r.err;
  return r.exitStatus == 0;
}

bool QORTestNetwork::Mend(const std::string& host) {
  QORProgramResult r = QORRunProgram({IpProgram(), "netns", "exec", Namespace(host), NftProgram(),
                                      "delete", "table", "inet", kCutTable});
  if (r.exitStatus != 0) _error = "nft delete: " + r.err;
  return r.exitStatus == 0;
}
