// The list import's parent: it checks the list, starts the workers, hands
// each a part at a time and reports what became of every part.
#include "QORTyxImportList.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "QORTyxCommand.h"
#include "QORTyxOutput.h"
#include "QORTyxPartList.h"
#include "process/QORProcess.h"

namespace {

struct Worker {
  pid_t pid = -1;
  int tasks = -1;    // its standard input
  int results = -1;  // its descriptor 3
  std::string pending;
  int current = -1;  // the part it imports, -1 when idle
};

struct Outcome {
  std::string status;  // "imported", "skipped", "failed"; "" while not done
  std::string object, resultName, reason, note;
  std::string result = "0x80004005";
};

// Starts a worker with the host arguments of this command: it reads its
// parts on standard input and writes its results to descriptor 3. Returns
// false when no process could be started.
bool Start(Worker& worker) {
  int tasks[2], results[2];
  if (pipe2(tasks, O_CLOEXEC) != 0) return false;
  if (pipe2(results, O_CLOEXEC) != 0) {
    close(tasks[0]);
    close(tasks[1]);
    return false;
  }
  std::vector<std::string> args = QORTyxHostArguments();
  args.insert(args.end(), {"import-web", "--worker"});
  QORProcessOptions options;
  options.stdinFd = tasks[0];
  options.stdoutFd = QORProcessOptions::kNullDevice;
  options.stderrFd = QORProcessOptions::kNullDevice;
  options.handed = {{results[1], 3}};
  options.defaultSignals = true;
  QORProcess process;
  HRESULT hr = QORStartProcess(QORThisProgram(), args, options, process);
  close(tasks[0]);
  close(results[1]);
  if (FAILED(hr)) {
    close(tasks[1]);
    close(results[0]);
    return false;
  }
  worker = Worker();
  worker.pid = process.pid;
  worker.tasks = tasks[1];
  worker.results = results[0];
  return true;
}

class ListImport {
 public:
  ListImport(std::vector<QORTyxListedPart> parts, int jobs)
      : _parts(std::move(parts)), _outcomes(_parts.size()), _jobs(jobs) {
    for (size_t i = 0; i < _parts.size(); ++i) _queue.push_back(static_cast<int>(i));
  }

  HRESULT Run() {
    _start = std::chrono::steady_clock::now();
    size_t wanted = std::min(_parts.size(), static_cast<size_t>(_jobs));
    for (size_t i = 0; i < wanted; ++i) AddWorker();
    while (_done < _parts.size()) {
      if (_workers.empty() && !AddWorker()) break;  // no process can be started
      std::vector<pollfd> fds;
      for (const Worker& w : _workers) fds.push_back(pollfd{w.results, POLLIN, 0});
      int n = poll(fds.data(), fds.size(), _progress ? 500 : -1);
      if (n < 0 && errno != EINTR) break;
      for (size_t i = fds.size(); i-- > 0;)
        if (fds[i].revents) Read(i);
      ShowProgress();
    }
    for (Worker& w : _workers) Stop(w);
    _workers.clear();
    // Parts never handed to a worker (none could be started).
    for (int index : _queue) Finish(index, Failed("no worker process could be started"));
    _queue.clear();
    EndProgress();
    return Summary();
  }

 private:
  bool AddWorker() {
    Worker w;
    if (!Start(w)) return false;
    _workers.push_back(w);
    Next(_workers.back());
    return true;
  }

  // Hands "w" the first part left that shares no fingerprinted file with a
  // part being imported (their digests would be written to one file), or
  // ends its input when none is left. A worker for which every part left
  // must wait stays idle until a part ends (HandIdle).
  void Next(Worker& w) {
    if (_queue.empty()) {
      if (w.tasks >= 0) close(w.tasks);
      w.tasks = -1;
      return;
    }
    auto next = std::find_if(_queue.begin(), _queue.end(), [this](int i) { return !Clashes(i); });
    if (next == _queue.end()) return;
    int index = *next;
    _queue.erase(next);
    const QORTyxListedPart& p = _parts[index];
    nlohmann::ordered_json task;
    task["index"] = index;
    task["import_id"] = p.importId;
    task["title"] = p.title;
    task["description"] = p.description;
    task["part"] = p.part;
    task["hvl"] = p.hvl;
    task["step"] = p.step;
    task["vkz"] = p.vkz;
    task["metadata"] = p.metadata;
    w.current = index;
    // A worker that is gone shows when its results end (see Ended).
    QORTyxWriteAll(w.tasks, QORTyxJsonText(task) + "\n");
  }

  bool Clashes(int index) const {
    for (const Worker& w : _workers)
      if (w.current >= 0 && QORTyxShareFingerprintFiles(_parts[w.current], _parts[index]))
        return true;
    return false;
  }

  // Hands a part to each idle worker that can take one, once a part ended.
  void HandIdle() {
    for (Worker& w : _workers)
      if (w.current < 0 && w.tasks >= 0) Next(w);
  }

  void Read(size_t i) {
    Worker& w = _workers[i];
    char chunk[8192];
    ssize_t n = read(w.results, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) return;
    if (n <= 0) {
      Ended(i);
      return;
    }
    w.pending.append(chunk, static_cast<size_t>(n));
    for (size_t end; (end = w.pending.find('\n')) != std::string::npos;) {
      nlohmann::json line = nlohmann::json::parse(w.pending.substr(0, end), nullptr, false);
      w.pending.erase(0, end + 1);
      int index = line.is_object() ? line.value("index", -1) : -1;
      if (index != w.current) continue;
      Outcome o;
      o.status = line.value("status", "failed");
      o.object = line.value("object", "");
      o.result = line.value("result", "0x80004005");
      o.resultName = line.value("result_name", "E_FAIL");
      o.reason = line.value("reason", "");
      o.note = line.value("note", "");
      w.current = -1;
      Finish(index, o);
      Next(w);
      HandIdle();
    }
  }

  // A worker ended: its part, if it had one, failed; the parts left go to a
  // worker started in its place.
  void Ended(size_t i) {
    Worker w = _workers[i];
    _workers.erase(_workers.begin() + static_cast<long>(i));
    int status = Stop(w);
    if (w.current >= 0) {
      std::string how = WIFSIGNALED(status)
                            ? "was killed by signal " + std::to_string(WTERMSIG(status))
                            : "ended with status " + std::to_string(WEXITSTATUS(status));
      Finish(w.current, Failed("the worker process importing it " + how));
    }
    if (!_queue.empty() && _workers.size() < static_cast<size_t>(_jobs)) AddWorker();
    HandIdle();
  }

  int Stop(Worker& w) {
    if (w.tasks >= 0) close(w.tasks);
    if (w.results >= 0) close(w.results);
    w.tasks = w.results = -1;
    int status = 0;
    while (waitpid(w.pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
  }

  static Outcome Failed(const std::string& reason) {
    Outcome o;
    o.status = "failed";
    o.resultName = "E_FAIL";
    o.reason = reason;
    return o;
  }

  void Finish(int index, const Outcome& o) {
    _outcomes[index] = o;
    ++_done;
    const QORTyxListedPart& p = _parts[index];
    if (o.status == "imported") {
      ++_imported;
      _bytes += p.bytes;
    } else if (o.status == "skipped") {
      ++_skipped;
    } else {
      ++_failed;
    }
    if (QORTyxJsonOutput()) {
      nlohmann::ordered_json part;
      part["import_id"] = p.importId;
      part["line"] = p.line;
      part["status"] = o.status;
      if (!o.object.empty()) part["object"] = o.object;
      part["result"] = o.result;
      part["result_name"] = o.resultName;
      if (!o.reason.empty()) part["reason"] = o.reason;
      if (!o.note.empty()) part["note"] = o.note;
      QORTyxWriteJson(part);
      return;
    }
    ClearProgress();
    fprintf(QORTyxOut(), "%s\n", Line(index).c_str());
    fflush(QORTyxOut());
  }

  std::string Line(int index) const {
    const QORTyxListedPart& p = _parts[index];
    const Outcome& o = _outcomes[index];
    if (o.status == "imported") return "imported: " + p.importId + " " + o.object;
    if (o.status == "skipped")
      return "skipped: " + p.importId + " " + o.object + " " +
             (o.note.empty() ? std::string("already in the store") : o.note);
    return "failed: " + p.importId + " line " + std::to_string(p.line) + " (" + o.resultName +
           "): " + (o.reason.empty() ? std::string("no reason was given") : o.reason);
  }

  HRESULT Summary() {
    std::string summary = std::to_string(_parts.size()) + " parts: " + std::to_string(_imported) +
                          " imported, " + std::to_string(_skipped) + " skipped, " +
                          std::to_string(_failed) + " failed";
    if (QORTyxJsonOutput()) {
      nlohmann::ordered_json& values = QORTyxJsonValues();
      values["parts"] = _parts.size();
      values["imported"] = _imported;
      values["skipped"] = _skipped;
      values["failed"] = _failed;
    } else {
      QORTyxPrintValue("summary", summary);
      // The failures together at the end, with their reasons.
      for (size_t i = 0; i < _outcomes.size(); ++i)
        if (_outcomes[i].status == "failed")
          fprintf(QORTyxOut(), "%s\n", Line(static_cast<int>(i)).c_str());
      fflush(QORTyxOut());
    }
    if (_failed == 0) return S_OK;
    QORTyxSetReason(std::to_string(_failed) + " of " + std::to_string(_parts.size()) +
                    " parts failed (each is told above with its reason)");
    return E_FAIL;
  }

  // ---- The progress line, on a terminal only ----

  void ShowProgress() {
    if (!_progress) return;
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - _start).count();
    double mb = _bytes / 1e6;
    fprintf(stderr,
            "\r\033[Kimport: %zu of %zu parts (%zu imported, %zu skipped, %zu failed), "
            "%.1f MB sent, %.1f MB/s",
            _done, _parts.size(), _imported, _skipped, _failed, mb, seconds > 0 ? mb / seconds : 0);
    fflush(stderr);
    _shown = true;
  }
  void ClearProgress() {
    if (!_shown || !isatty(1)) return;
    fprintf(stderr, "\r\033[K");
    fflush(stderr);
  }
  void EndProgress() {
    if (!_progress) return;
    ShowProgress();
    fprintf(stderr, "\n");
  }

  std::vector<QORTyxListedPart> _parts;
  std::vector<Outcome> _outcomes;
  int _jobs;
  std::deque<int> _queue;
  std::vector<Worker> _workers;
  size_t _done = 0, _imported = 0, _skipped = 0, _failed = 0;
  uint64_t _bytes = 0;
  bool _progress = isatty(2) != 0;
  bool _shown = false;
  std::chrono::steady_clock::time_point _start;
};

}  // namespace

HRESULT QORTyxImportList(const std::string& listPath, int jobs) {
  std::vector<QORTyxListedPart> parts;
  std::vector<std::string> problems;
  if (!QORTyxReadPartList(listPath, parts, problems)) {
    // Nothing is sent for a list with a problem: every one is told.
    QORTyxArrayKeys({"problem"});
    for (const std::string& problem : problems) {
      if (QORTyxJsonOutput())
        QORTyxPrintValue("problem", problem);
      else
        fprintf(stderr, "qortyx: %s\n", problem.c_str());
    }
    QORTyxSetReason(std::to_string(problems.size()) +
                    (problems.size() == 1 ? " problem" : " problems") + " in the list " + listPath +
                    "; nothing was imported");
    return E_INVALIDARG;
  }
  // A worker that ends early must not end this process with it.
  signal(SIGPIPE, SIG_IGN);
  return ListImport(std::move(parts), jobs).Run();
}
