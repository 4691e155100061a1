/*
 * Runs a throwaway PostgreSQL cluster for tests by driving initdb, pg_ctl and psql as child
 * processes. A fresh server goes through Make, which settles user, folder, port and configuration,
 * and then Start; pg_ctl and initdb run through RunAsServer, which changes to the server's user
 * first. Clients reach the server over the Unix socket in its folder, so folder and port are all
 * that another process needs to attach to it. Failed steps leave their reason in _error, and
 * _running and _released decide what the destructor does. Shared gives a process one server,
 * either attached or owned by a static object.
 */
#include "QORPostgresServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "QORTestSupport.h"
#include "process/QORProcess.h"

namespace {

const char kBin[] = "/usr/lib/postgresql/15/bin/";

// A port on 127.0.0.1 that is free now.
int FreePort() {
  // Port 0 in the zeroed address makes the kernel choose an unused port, which getsockname then
  // reads back. A failed call leaves the result at 0.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  int port = 0;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
    port = ntohs(address.sin_port);
  if (fd >= 0) close(fd);
  return port;
}

bool WriteFile(const std::string& path, const std::string& text, uid_t uid, gid_t gid,
               mode_t mode) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  out.close();
  // The stream is tested after close, which flushes, so a write that fails late counts too. The
  // owner and mode matter for the key file: PostgreSQL refuses one of its own user's that group or
  // others can read.
  return out && chown(path.c_str(), uid, gid) == 0 && chmod(path.c_str(), mode) == 0;
}

// The processes whose working folder is "folder" (a server's processes work
// in its data folder).
std::vector<pid_t> ProcessesIn(const std::string& folder) {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // The link cannot be read when the process has ended meanwhile or belongs to a user out of
    // reach; such a process is skipped.
    std::string cwd = std::filesystem::read_symlink(entry.path() / "cwd", ec);
    if (!ec && cwd == folder) pids.push_back(atoi(name.c_str()));
  }
  return pids;
}

// The user that the server runs as: PostgreSQL refuses to run as root, so
// root's tests run it as postgres.
bool ServerUser(uid_t& uid, gid_t& gid) {
  uid = getuid();
  gid = getgid();
  if (uid != 0) return true;
  passwd* user = getpwnam("postgres");
  if (!user) return false;
  uid = user->pw_uid;
  gid = user->pw_gid;
  return true;
}

}  // namespace

QORPostgresServer::QORPostgresServer(const Settings& settings) {
  // When Make fails, Start is not tried: _running stays false and _error keeps Make's reason.
  if (Make(settings)) _running = Start();
}

// Marked as released from the outset, so that destroying an attached object neither stops the
// server nor removes the folder that another process made.
QORPostgresServer::QORPostgresServer(const std::string& folder, int port)
    : _folder(folder), _port(port), _running(true), _released(true) {
  ServerUser(_uid, _gid);
}

QORPostgresServer::~QORPostgresServer() {
  if (_released) return;
  if (_running) Stop();
  std::error_code ec;
  // _folder is set only after mkdtemp succeeded, so an empty one means that there is nothing to
  // remove. A server that failed to start still has its folder cleared away here, and a running
  // one was stopped first because it works on these files.
  if (!_folder.empty()) std::filesystem::remove_all(_folder, ec);
}

bool QORPostgresServer::Make(const Settings& settings) {
  if (!ServerUser(_uid, _gid)) return _error = "no user postgres to run the server as", false;
  // mkdtemp replaces the X's in place and makes the folder with mode 0700. After the chown below
  // only the server's user and root can reach the socket in it, over which logins need no
  // password.
  std::string pattern = "/tmp/qortyx-pg.XXXXXX";
  if (!mkdtemp(&pattern[0])) return _error = "cannot make the server's folder", false;
  _folder = pattern;
  if (chown(_folder.c_str(), _uid, _gid) != 0) return _error = "cannot hand the folder over", false;
  _port = FreePort();
  // Must be set before the first RunAsServer, which reads it to choose the network namespace.
  _netns = settings.netns;
  std::string data = _folder + "/data";
  if (!RunAsServer({std::string(kBin) + "initdb", "-D", data, "-U", "postgres", "-A", "trust", "-E",
                    "UTF8", "--locale=C", "--no-sync", "--no-instructions"}))
    return _error = "initdb failed: " + QORReadFile(_folder + "/program.log"), false;
  // For tests only: durability is not what they look at.
  std::string listen = "127.0.0.1" + (settings.address.empty() ? "" : ", " + settings.address);
  std::string conf = "listen_addresses = '" + listen + "'\nport = " + std::to_string(_port) +
                     "\nunix_socket_directories = '" + _folder +
                     "'\nmax_connections = 300\nshared_buffers = 32MB\nfsync = off\n"
                     "synchronous_commit = off\nfull_page_writes = off\n"
                     "logging_collector = off\n";
  // PostgreSQL uses the first line of pg_hba.conf that matches a connection and refuses one that
  // matches none. With tls only hostssl lines are written for TCP, so a connection without TLS
  // finds no line and is turned away.
  std::string hba = "local all all trust\n";
  if (settings.tls) {
    if (!WriteFile(data + "/server.crt", settings.certificate.certificatePem, _uid, _gid, 0600) ||
        !WriteFile(data + "/server.key", settings.certificate.keyPem, _uid, _gid, 0600))
      return _error = "cannot write the server's certificate", false;
    // The server resolves these relative names against its data folder, where the two files were
    // just written.
    conf += "ssl = on\nssl_cert_file = 'server.crt'\nssl_key_file = 'server.key'\n";
    hba += "hostssl all all 127.0.0.1/32 scram-sha-256\n";
  } else {
    hba += "host all all 127.0.0.1/32 scram-sha-256\n";
  }
  if (!settings.clients.empty())
    hba += std::string(settings.tls ? "hostssl" : "host") + " all all " + settings.clients +
           " scram-sha-256\n";
  // Appended, because the last setting of a name wins in postgresql.conf: these lines override
  // what initdb wrote and leave the rest of its defaults.
  std::ofstream(data + "/postgresql.conf", std::ios::app) << conf;
  // Replaces initdb's file as a whole. Its lines, made with "-A trust", would match first and let
  // TCP clients in without a password if the new ones were only added below them.
  if (!WriteFile(data + "/pg_hba.conf", hba, _uid, _gid, 0600))
    return _error = "cannot write pg_hba.conf", false;
  return true;
}

// Forks, prepares the child in a fixed order (output, descriptors, namespace, user, folder) and
// executes argv[0], which must be a full path. The child ends with 126 when a step of the
// preparation fails and 127 when the program cannot be executed; the caller sees false for both.
bool QORPostgresServer::RunAsServer(const std::vector<std::string>& argv) {
  std::string log = _folder + "/program.log";
  std::string netns = _netns.empty() ? std::string() : "/run/netns/" + _netns;
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // Nothing of the test's may stay open in the server's processes: a pipe
    // held by the server would keep its reader waiting for the end.
    int null = open("/dev/null", O_RDONLY);
    // Truncated at each run, so program.log holds the output of the latest program only. It is
    // opened before the change of user, and the descriptor stays usable afterwards.
    int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (null < 0 || out < 0 || dup2(null, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0)
      _exit(126);
    // Comes after the dup2 calls, which put what the program needs on 0 to 2; the two original
    // descriptors are closed here as well.
    closefrom(3);
    // Entered while the child may still be root, since joining a network namespace needs a
    // privilege that setuid gives up. Only the child moves; the tests' process stays in its own
    // namespace.
    if (!netns.empty()) {
      int ns = open(netns.c_str(), O_RDONLY | O_CLOEXEC);
      if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) _exit(126);
      close(ns);
    }
    // The groups go first: once setuid has dropped root, the process may no longer change them.
    if (getuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(_gid) != 0 || setuid(_uid) != 0))
      _exit(126);
    // The tests' working folder may be one that the server's user cannot enter.
    if (chdir(_folder.c_str()) != 0) _exit(126);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    // _exit, not exit: the child holds copies of the parent's stdio buffers and exit handlers,
    // which must not run twice.
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A program ended by a signal has no exit status and counts as failed.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool QORPostgresServer::Start() {
  // With -w pg_ctl returns only once the server accepts connections, or after the 60 seconds of
  // -t. The server's own messages go to server.log, pg_ctl's to program.log, hence the file read
  // for the error.
  _running = RunAsServer({std::string(kBin) + "pg_ctl", "-D", _folder + "/data", "-l",
                          _folder + "/server.log", "-w", "-t", "60", "start"});
  if (!_running) _error = "the server did not start: " + QORReadFile(_folder + "/server.log");
  return _running;
}

bool QORPostgresServer::Stop() {
  bool stopped = RunAsServer(
      {std::string(kBin) + "pg_ctl", "-D", _folder + "/data", "-m", "fast", "-w", "stop"});
  if (!stopped) _error = "the server did not stop: " + QORReadFile(_folder + "/program.log");
  // Cleared even when the stop failed, so the destructor does not try a second time.
  _running = false;
  return stopped;
}

bool QORPostgresServer::Restart() {
  // Folder and port stay the same, so strings from Store remain valid.
  _running = RunAsServer({std::string(kBin) + "pg_ctl", "-D", _folder + "/data", "-l",
                          _folder + "/server.log", "-m", "fast", "-w", "-t", "60", "restart"});
  if (!_running) _error = "the server did not restart: " + QORReadFile(_folder + "/server.log");
  return _running;
}

void QORPostgresServer::Kill() {
  std::ifstream pidFile(_folder + "/data/postmaster.pid");
  pid_t pid = 0;
  // The first line of postmaster.pid is the main process's number. Zero or a negative number is
  // refused because kill would take it for a whole process group.
  if (!(pidFile >> pid) || pid <= 0) return;
  kill(pid, SIGKILL);
  _running = false;
  WaitUntilGone();
  // Its parent may not reap it (the first process of a container need not):
  // a process that is only a zombie now holds nothing, but its number in
  // the lock files would keep the next server from starting.
  if (Zombie(pid)) {
    unlink((_folder + "/data/postmaster.pid").c_str());
    unlink((_folder + "/.s.PGSQL." + std::to_string(_port) + ".lock").c_str());
  }
}

bool QORPostgresServer::Zombie(pid_t pid) {
  // The command name stands in parentheses and may itself contain ")" or spaces, so the search
  // runs from the end. In "42 (a) b) Z 1" the last ")" is at index 8 and the state letter at 10.
  std::string stat = QORReadProcFile("/proc/" + std::to_string(pid) + "/stat");
  size_t end = stat.rfind(')');
  return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'Z';
}

// The server's other processes end once they see their main process gone;
// a new server cannot start on the folder while one of them still holds
// the old one's shared memory.
void QORPostgresServer::WaitUntilGone() {
  // The links under /proc show resolved paths, so the folder is resolved too before the two are
  // compared.
  std::string data = std::filesystem::canonical(_folder + "/data").string();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  pid_t main = 0;
  // SIGKILL leaves this file behind. Without it main stays 0 and only the working folders are
  // looked at.
  std::ifstream(_folder + "/data/postmaster.pid") >> main;
  auto alive = [&] {
    // Signal 0 sends nothing and only asks whether the process exists. A zombie still answers, so
    // it is ruled out separately; otherwise an unreaped main process would hold the loop until the
    // deadline.
    return !ProcessesIn(data).empty() || (main > 0 && kill(main, 0) == 0 && !Zombie(main));
  };
  while (alive() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

std::string QORPostgresServer::Store(const std::string& database, const std::string& user) const {
  // libpq takes a host that begins with "/" as the folder of a Unix socket, and the port selects
  // the socket file in it.
  return "host=" + _folder + " port=" + std::to_string(_port) + " dbname=" + database +
         " user=" + user;
}

bool QORPostgresServer::Sql(const std::string& database, const std::string& sql, std::string* out) {
  // psql sends the whole -c string as one request, so several statements share a transaction
  // unless they control it themselves. CREATE DATABASE therefore has to be passed alone.
  QORProgramResult psql = QORRunProgram(
      {std::string(kBin) + "psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-h", _folder,
       "-p", std::to_string(_port), "-U", "postgres", "-d", database, "-c", sql});
  if (out) *out = psql.out;
  if (psql.exitStatus != 0) _error = "psql: " + psql.err;
  return psql.exitStatus == 0;
}

bool QORPostgresServer::SetPassword(const std::string& role, const std::string& password) {
  // Both words go into the SQL text below without escaping, so only letters, digits and "_" pass.
  // The role is not quoted either, and PostgreSQL folds it to lower case: "Tester" means the role
  // tester.
  for (const std::string& word : {role, password})
    if (word.empty() ||
        word.find_first_not_of("abcdefghijklmnopqrstuvwxyz"
                               "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") != std::string::npos)
      return _error = "a role or password of letters and digits only", false;
  QORTempDir dir;
  std::string script =
      dir.Write("password.sql", "ALTER ROLE " + role + " PASSWORD '" + password + "';\n");
  chmod(script.c_str(), 0600);
  // ON_ERROR_STOP matters with -f: without it psql would exit with 0 although the statement
  // failed.
  QORProgramResult psql = QORRunProgram(
      {std::string(kBin) + "psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", _folder, "-p",
       std::to_string(_port), "-U", "postgres", "-d", "postgres", "-f", script});
  if (psql.exitStatus != 0) _error = "psql: " + psql.err;
  return psql.exitStatus == 0;
}

QORPostgresServer::Session::~Session() {
  // End of input makes psql quit, and the server then rolls back an open transaction. This has to
  // come before the wait, which would otherwise never end.
  if (_input >= 0) close(_input);
  QORProcess process;
  process.pid = _pid;
  int status = 0;
  if (_pid > 0) QORWaitProcess(process, status);
}

// Feeds psql through a pipe that stays open, so it waits for more input after "sql" and keeps its
// connection. To hold a transaction open, "sql" must begin one itself, as in "BEGIN; LOCK TABLE
// a".
std::unique_ptr<QORPostgresServer::Session> QORPostgresServer::Hold(const std::string& database,
                                                                    const std::string& sql) {
  int input[2], output[2];
  // Close-on-exec keeps other children from inheriting the write end; a copy there would hide the
  // end of input from psql.
  if (pipe2(input, O_CLOEXEC) != 0) return _error = "pipe failed", nullptr;
  if (pipe2(output, O_CLOEXEC) != 0) {
    close(input[0]);
    close(input[1]);
    return _error = "pipe failed", nullptr;
  }
  std::unique_ptr<Session> session(new Session);
  QORProcessOptions options;
  options.stdinFd = input[0];
  options.stdoutFd = output[1];
  options.stderrFd = QORProcessOptions::kNullDevice;  // its lost connection at a kill
  QORProcess process;
  HRESULT hr = QORStartProcess(std::string(kBin) + "psql",
                               {"-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-h", _folder, "-p",
                                std::to_string(_port), "-U", "postgres", "-d", database},
                               options, process);
  // The child has its own copies. Keeping output[1] open here would stop read from reporting the
  // end when psql quits.
  close(input[0]);
  close(output[1]);
  if (FAILED(hr)) {
    close(input[1]);
    close(output[0]);
    return _error = "psql did not start", nullptr;
  }
  // From here the session owns the pipe and the process, so each later failure return closes and
  // reaps them through its destructor.
  session->_input = input[1];
  session->_pid = process.pid;
  // psql says when "sql" has run: it prints the mark that follows it.
  std::string text = sql + ";\nSELECT 'held';\n";
  bool sent = write(session->_input, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  std::string answer;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The mark may arrive in pieces, so the answer is collected and searched as a whole. When "sql"
  // fails, ON_ERROR_STOP ends psql before the mark, read returns 0 and the loop stops early.
  while (sent && answer.find("held\n") == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{output[0], POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1) break;
    char buffer[256];
    ssize_t n = read(output[0], buffer, sizeof buffer);
    if (n <= 0) break;
    answer.append(buffer, static_cast<size_t>(n));
  }
  close(output[0]);
  if (answer.find("held\n") == std::string::npos)
    return _error = "psql did not run: " + sql, nullptr;
  return session;
}

std::string QORPostgresServer::CreateDatabase() {
  // The process number keeps apart test processes that share one server, the counter the databases
  // of one object: the second one of process 4711 is t4711_2. A failed creation uses up its number
  // too.
  std::string name = "t" + std::to_string(getpid()) + "_" + std::to_string(++_databases);
  return Sql("postgres", "CREATE DATABASE " + name) ? name : std::string();
}

bool QORPostgresServer::Describe(const std::string& folder) const {
  std::filesystem::create_directories(folder);
  std::ofstream out(folder + "/server", std::ios::trunc);
  out << _folder << "\n" << _port << "\n";
  return static_cast<bool>(out);
}

QORPostgresServer* QORPostgresServer::Attach(const std::string& folder) {
  std::ifstream in(folder + "/server");
  std::string serverFolder;
  int port = 0;
  // Describe wrote folder and port on a line each; ">>" splits at white space, so the folder's
  // path must contain none.
  if (!(in >> serverFolder >> port)) return nullptr;
  return new QORPostgresServer(serverFolder, port);
}

QORPostgresServer* QORPostgresServer::Shared() {
  static pid_t owner = getpid();
  // Runs once per process. A failure is remembered as null, and later calls do not try again.
  static QORPostgresServer* server = [] {
    const char* folder = getenv("QOR_TEST_POSTGRES");
    if (folder && *folder) {
      if (QORPostgresServer* attached = Attach(folder)) return attached;
      fprintf(stderr, "no PostgreSQL server described in %s\n", folder);
      return static_cast<QORPostgresServer*>(nullptr);
    }
    // Stopped at the exit of this process, not of a child that it forks.
    static struct Own {
      // Destroyed after the body of ~Own has run, so a Release() there still takes effect in a
      // forked child.
      QORPostgresServer server;
      ~Own() {
        if (getpid() != owner) server.Release();
      }
    } own;
    if (!own.server.Running()) {
      fprintf(stderr, "%s\n", own.server.Error().c_str());
      return static_cast<QORPostgresServer*>(nullptr);
    }
    return &own.server;
  }();
  return server;
}
