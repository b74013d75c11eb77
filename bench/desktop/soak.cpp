// A long session between two instances of the program: our host (--autohost, synthetic "text"
// picture) and our viewer (--autoview) meet by code through the rendezvous test server on
// loopback. Every few minutes the link is cut: the host is killed and started again under the
// same code (once the rendezvous server is killed and started again on the same port as well),
// and the viewer must find it again and show its picture. Every 10 s the resident memory, the
// open descriptors and the threads of both processes are sampled (the viewer's also with its
// web engine's child processes), with the frames the viewer's page has pulled; beside the
// samples file go what each descriptor of the two points to ("<samples>.fds") and their threads
// by name ("<samples>.threads"), so that a difference between two samples can be named.
//
//   bench_desktop_soak [minutes, 30] [minutes between cuts, 5] [samples file]
//
// Run it inside a network namespace that holds only loopback, with a display (see
// bench/README.md). It prints one line per sample, one per cut, and a summary: the growth of
// resident memory from minute 5 to the end, the descriptors and threads before each cut and
// after the reconnection, and whether every reconnection brought the picture back.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <rendezvous_fixture/rendezvous_process.h>

#include "devtools.h"
#include "proc_stats.h"
#include "program.h"
#include "text_pattern_match.h"
#include "two_instances.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kelvora::e2e::DevToolsPage;
using kelvora::e2e::Program;
using kelvora::e2e::instance_env;
using kelvora::e2e::kActAsPage;
using kelvora::e2e::kTakeLatest;
using Clock = std::chrono::steady_clock;

const std::string kCode = "SOAK42";
constexpr double kPsnrFloorDb = 16.0;  // as in the two-instance test: the host's text came across

using kelvora::bench::proc_stats;
using kelvora::bench::ProcStats;

// What one process's descriptors point to: each descriptor's number, its kind and what it names.
// The kinds group the targets of /proc/<pid>/fd: "socket/tcp", "socket/udp", "socket/unix",
// "socket/netlink" (a socket found in the namespace's tables, named by its addresses),
// "socket/other", "pipe", "eventfd", "eventpoll", "timerfd" and the other anonymous inodes,
// "memfd" (by its name), "shm", "dev" and "file" (by their paths).
struct FdEntry {
  int fd;
  std::string kind;
  std::string target;
};

// "0100007F:A699" (the kernel's tables) as "127.0.0.1:42649"; an IPv6 address stays in hex.
std::string readable_address(const std::string& hex) {
  const auto colon = hex.find(':');
  if (colon == std::string::npos) return hex;
  const std::string addr = hex.substr(0, colon);
  const unsigned long port = std::strtoul(hex.c_str() + colon + 1, nullptr, 16);
  if (addr.size() != 8) return "[" + addr + "]:" + std::to_string(port);
  const unsigned long a = std::strtoul(addr.c_str(), nullptr, 16);  // in host order, little-endian here
  return std::to_string(a & 0xff) + "." + std::to_string((a >> 8) & 0xff) + "." + std::to_string((a >> 16) & 0xff) + "." +
         std::to_string(a >> 24) + ":" + std::to_string(port);
}

// The sockets of the process's network namespace by inode, each as its kind and addresses.
std::map<std::string, std::pair<std::string, std::string>> socket_table(pid_t pid) {
  std::map<std::string, std::pair<std::string, std::string>> table;
  const std::string net = "/proc/" + std::to_string(pid) + "/net/";
  // tcp, tcp6, udp, udp6: "sl local rem st tx:rx tr:tm retrnsmt uid timeout inode ..."
  for (const char* name : {"tcp", "tcp6", "udp", "udp6"}) {
    std::ifstream in(net + name);
    std::string line;
    std::getline(in, line);  // heading
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string sl, local, remote, st, queues, timer, retr, uid, timeout, inode;
      if (!(f >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
      const std::string kind = std::string("socket/") + (name[0] == 't' ? "tcp" : "udp");
      table[inode] = {kind, std::string(name) + " " + readable_address(local) +
                                (name[0] == 't' ? " -> " + readable_address(remote) + " state " + st : "")};
    }
  }
  {  // unix: "Num RefCount Protocol Flags Type St Inode [Path]"
    std::ifstream in(net + "unix");
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string num, refs, proto, flags, type, st, inode, path;
      if (!(f >> num >> refs >> proto >> flags >> type >> st >> inode)) continue;
      f >> path;
      table[inode] = {"socket/unix", "unix type " + type + " state " + st + (path.empty() ? "" : " " + path)};
    }
  }
  {  // netlink: "sk Eth Pid Groups Rmem Wmem Dump Locks Drops Inode"
    std::ifstream in(net + "netlink");
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string sk, eth, npid, groups, rmem, wmem, dump, locks, drops, inode;
      if (!(f >> sk >> eth >> npid >> groups >> rmem >> wmem >> dump >> locks >> drops >> inode)) continue;
      table[inode] = {"socket/netlink", "netlink family " + eth};
    }
  }
  return table;
}

std::vector<FdEntry> fd_inventory(pid_t pid) {
  std::vector<FdEntry> out;
  const std::string dir_path = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = opendir(dir_path.c_str());
  if (!dir) return out;
  std::optional<std::map<std::string, std::pair<std::string, std::string>>> sockets;  // read once, when needed
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    char buf[512];
    const ssize_t n = readlink((dir_path + "/" + e->d_name).c_str(), buf, sizeof buf - 1);
    if (n < 0) continue;  // closed meanwhile
    std::string target(buf, static_cast<std::size_t>(n));
    FdEntry entry{std::atoi(e->d_name), "file", target};
    if (target.rfind("socket:[", 0) == 0) {
      if (!sockets) sockets = socket_table(pid);
      const std::string inode = target.substr(8, target.size() - 9);
      auto it = sockets->find(inode);
      entry.kind = it == sockets->end() ? "socket/other" : it->second.first;
      if (it != sockets->end()) entry.target += " " + it->second.second;
    } else if (target.rfind("pipe:[", 0) == 0) {
      entry.kind = "pipe";
    } else if (target.rfind("anon_inode:", 0) == 0) {
      std::string what = target.substr(11);
      if (what.size() > 2 && what.front() == '[' && what.back() == ']') what = what.substr(1, what.size() - 2);
      entry.kind = what;
    } else if (target.rfind("/memfd:", 0) == 0) {
      entry.kind = "memfd";
    } else if (target.rfind("/dev/shm/", 0) == 0) {
      entry.kind = "shm";  // the web engine's shared memory, which comes and goes with its frames
    } else if (target.rfind("/dev/", 0) == 0) {
      entry.kind = "dev";
    }
    out.push_back(std::move(entry));
  }
  closedir(dir);
  std::sort(out.begin(), out.end(), [](const FdEntry& a, const FdEntry& b) { return a.fd < b.fd; });
  return out;
}

// The names of a process's threads, each with how many threads bear it.
std::map<std::string, int> thread_names(pid_t pid) {
  std::map<std::string, int> names;
  const std::string dir_path = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* dir = opendir(dir_path.c_str())) {
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream comm(dir_path + "/" + e->d_name + "/comm");
      std::string name;
      if (std::getline(comm, name)) ++names[name];
    }
    closedir(dir);
  }
  return names;
}

std::map<std::string, int> kinds_of(const std::vector<FdEntry>& fds) {
  std::map<std::string, int> kinds;
  for (const auto& f : fds) ++kinds[f.kind];
  return kinds;
}

// "+1 socket/udp, +2 pipe": the kinds of `now` above their count in `level`; empty when none is.
std::string kinds_above(const std::map<std::string, int>& level, const std::map<std::string, int>& now) {
  std::string out;
  for (const auto& [k, n] : now) {
    auto it = level.find(k);
    const int d = n - (it == level.end() ? 0 : it->second);
    if (d > 0) out += (out.empty() ? "" : ", ") + std::string("+") + std::to_string(d) + " " + k;
  }
  return out;
}

// The kinds without the web engine's shared memory, and the count of those.
std::map<std::string, int> without_shm(std::map<std::string, int> kinds) {
  kinds.erase("shm");
  return kinds;
}

int steady_count(const std::map<std::string, int>& kinds) {
  int n = 0;
  for (const auto& [k, count] : without_shm(kinds)) n += count;
  return n;
}

// Every process whose parent chain reaches `root`, `root` included.
std::vector<pid_t> process_tree(pid_t root) {
  std::map<pid_t, pid_t> parent;
  if (DIR* dir = opendir("/proc")) {
    while (dirent* e = readdir(dir)) {
      char* end = nullptr;
      long pid = std::strtol(e->d_name, &end, 10);
      if (*end != '\0' || pid <= 0) continue;
      std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
      std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      auto close = text.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(text.substr(close + 2));
      char state;
      long ppid = 0;
      rest >> state >> ppid;
      parent[static_cast<pid_t>(pid)] = static_cast<pid_t>(ppid);
    }
    closedir(dir);
  }
  std::vector<pid_t> out;
  for (const auto& [pid, _] : parent) {
    for (pid_t p = pid; p > 1; p = parent.count(p) ? parent[p] : 0)
      if (p == root) {
        out.push_back(pid);
        break;
      }
  }
  return out;
}

ProcStats tree_stats(pid_t root) {
  ProcStats sum;
  for (pid_t pid : process_tree(root))
    if (auto s = proc_stats(pid)) {
      sum.rss_kb += s->rss_kb;
      sum.fds += s->fds;
      sum.threads += s->threads;
    }
  return sum;
}

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

class Soak {
 public:
  Soak(double minutes, double cut_every_minutes, std::string samples_path)
      : total_(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::ratio<60>>(minutes))),
        cut_every_(std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double, std::ratio<60>>(cut_every_minutes))),
        samples_path_(std::move(samples_path)),
        fds_path_(samples_path_.empty() ? "" : samples_path_ + ".fds"),
        threads_path_(samples_path_.empty() ? "" : samples_path_ + ".threads") {}

  int run();

 private:
  struct Sample {
    double t_s;
    ProcStats host, viewer, viewer_tree;
    int frames;
    std::map<std::string, int> viewer_kinds;    // the viewer's descriptors by kind
    std::map<std::string, int> viewer_threads;  // the viewer's threads by name
  };
  struct Cut {
    double at_s;
    bool with_server;
    ProcStats viewer_before, viewer_after;
    ProcStats viewer_tree_before, viewer_tree_after;
    std::map<std::string, int> viewer_kinds_after;
    std::map<std::string, int> viewer_threads_after;
    std::optional<double> restored_s;    // from the cut to "[reconnect] restored"
    std::optional<double> picture_s;     // from the cut to two new frames
    double psnr_db = 0;                  // best match of the newest frames after it
  };

  double now_s() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }
  void start_server();
  void start_host();
  int frames();
  double best_psnr(int samples);
  void sample();
  void record_fds(double t_s, const char* process, pid_t pid, const std::vector<FdEntry>& fds);
  void record_threads(double t_s, const char* process, pid_t pid, const std::map<std::string, int>& names);
  // Samples on schedule until `until`, or until `pred` holds; true when it held.
  template <class F>
  bool wait_sampling(Clock::time_point until, F pred);
  void cut(bool with_server);
  void summary();

  Clock::duration total_, cut_every_;
  std::string samples_path_;
  std::string fds_path_;      // the descriptors of each sample, beside the samples file
  std::string threads_path_;  // the names of the threads of each sample, beside it too
  Clock::time_point start_;
  Clock::time_point next_sample_;
  kelvora::e2e::ScratchDir tmp_;
  std::uint16_t port_ = 0;
  std::unique_ptr<rendezvous_fixture::RendezvousProcess> server_;
  std::unique_ptr<Program> host_;
  std::unique_ptr<Program> viewer_;
  std::unique_ptr<DevToolsPage> page_;
  int host_runs_ = 0;
  int frames_seen_ = 0;            // frames pulled so far, over the page's reloads
  int frames_before_reload_ = 0;   // of those, the ones pulled before the page's latest reload
  int page_reloads_ = 0;
  std::vector<Sample> samples_;
  std::vector<Cut> cuts_;
  std::vector<std::pair<double, double>> host_runs_span_;  // start and end of each host instance
};

void Soak::start_server() {
  rendezvous_fixture::ServerConfig config;
  config.port = port_;
  server_ = std::make_unique<rendezvous_fixture::RendezvousProcess>(config);
  port_ = server_->port();
}

void Soak::start_host() {
  ++host_runs_;
  host_ = std::make_unique<Program>(std::vector<std::string>{"--autohost", kCode, "--synth", "text"},
                                    instance_env(tmp_.path / "host", server_->url()),
                                    tmp_.path / ("host-" + std::to_string(host_runs_) + ".txt"));
  host_runs_span_.push_back({now_s(), -1});
}

int Soak::frames() {
  auto v = page_->evaluate("window.__e2e ? window.__e2e.frames : -1", 10s);
  if (!v.ok || !v.value.is_number()) return -1;
  int n = v.value.get<int>();
  if (n < 0) {
    // The page reloaded itself (it does so when its channel to the back end stops answering):
    // its pull loop went with it. Start it again and count on from what was pulled before.
    ++page_reloads_;
    frames_before_reload_ = frames_seen_;
    std::printf("[soak] t=%6.0f s  the viewer's page reloaded itself; pulling again\n", now_s());
    bool ready = false;  // the reloaded page's bridge comes up a moment after its script runs
    for (int i = 0; i < 120 && !ready; ++i) {
      auto r = page_->evaluate(kActAsPage, 10s);
      ready = r.ok && r.value == "ready";
      if (!ready) std::this_thread::sleep_for(250ms);
    }
    if (!ready) std::printf("[soak] t=%6.0f s  the reloaded page's bridge did not come up\n", now_s());
    n = 0;
  }
  frames_seen_ = frames_before_reload_ + n;
  return frames_seen_;
}

double Soak::best_psnr(int samples) {
  double best = 0;
  for (int i = 0; i < samples * 20 && samples > 0 && best < kPsnrFloorDb; ++i) {
    auto v = page_->evaluate(kTakeLatest, 10s);
    if (!v.ok) break;
    const std::string b64 = v.value.is_string() ? v.value.get<std::string>() : "";
    if (b64.empty()) {
      std::this_thread::sleep_for(100ms);
      continue;
    }
    --samples;
    auto jpeg = kelvora::e2e::base64_decode(b64);
    std::string why;
    if (!jpeg) continue;
    if (auto m = kelvora::e2e::match_text_pattern(*jpeg, why)) best = std::max(best, m->psnr_db);
  }
  return best;
}

void Soak::record_fds(double t_s, const char* process, pid_t pid, const std::vector<FdEntry>& fds) {
  if (fds_path_.empty()) return;
  std::ofstream out(fds_path_, std::ios::app);
  for (const auto& f : fds) out << t_s << ',' << process << ',' << pid << ',' << f.fd << ',' << f.kind << ',' << f.target << '\n';
}

void Soak::record_threads(double t_s, const char* process, pid_t pid, const std::map<std::string, int>& names) {
  if (threads_path_.empty()) return;
  std::ofstream out(threads_path_, std::ios::app);
  out << t_s << ',' << process << ',' << pid << ',';
  bool first = true;
  for (const auto& [name, n] : names) {
    out << (first ? "" : ";") << name << '=' << n;
    first = false;
  }
  out << '\n';
}

void Soak::sample() {
  Sample s{now_s(), {}, {}, {}, frames(), {}, {}};
  if (host_) {
    if (auto h = proc_stats(host_->pid())) s.host = *h;
    record_fds(s.t_s, "host", host_->pid(), fd_inventory(host_->pid()));
    record_threads(s.t_s, "host", host_->pid(), thread_names(host_->pid()));
  }
  if (auto v = proc_stats(viewer_->pid())) s.viewer = *v;
  const auto viewer_fds = fd_inventory(viewer_->pid());
  s.viewer_kinds = kinds_of(viewer_fds);
  record_fds(s.t_s, "viewer", viewer_->pid(), viewer_fds);
  s.viewer_threads = thread_names(viewer_->pid());
  record_threads(s.t_s, "viewer", viewer_->pid(), s.viewer_threads);
  s.viewer_tree = tree_stats(viewer_->pid());
  samples_.push_back(s);
  std::printf("[soak] t=%6.0f s  host rss=%7ld kB fds=%4d threads=%3d | viewer rss=%7ld kB fds=%4d threads=%3d"
              " | viewer+children rss=%7ld kB | frames=%d\n",
              s.t_s, s.host.rss_kb, s.host.fds, s.host.threads, s.viewer.rss_kb, s.viewer.fds, s.viewer.threads,
              s.viewer_tree.rss_kb, s.frames);
  std::fflush(stdout);
  if (!samples_path_.empty()) {
    std::ofstream out(samples_path_, std::ios::app);
    out << s.t_s << ',' << s.host.rss_kb << ',' << s.host.fds << ',' << s.host.threads << ',' << s.viewer.rss_kb << ','
        << s.viewer.fds << ',' << s.viewer.threads << ',' << s.viewer_tree.rss_kb << ',' << s.viewer_tree.fds << ','
        << s.viewer_tree.threads << ',' << s.frames << '\n';
  }
}

template <class F>
bool Soak::wait_sampling(Clock::time_point until, F pred) {
  for (;;) {
    if (pred()) return true;
    if (Clock::now() >= until) return false;
    if (Clock::now() >= next_sample_) {
      sample();
      next_sample_ = std::max(next_sample_ + 10s, Clock::now() + 5s);
    }
    std::this_thread::sleep_for(250ms);
  }
}

void Soak::cut(bool with_server) {
  Cut c;
  c.at_s = now_s();
  c.with_server = with_server;
  if (auto v = proc_stats(viewer_->pid())) c.viewer_before = *v;
  c.viewer_tree_before = tree_stats(viewer_->pid());
  const std::string died = "[reconnect] session died";
  const std::string restored = "[reconnect] restored on attempt ";
  const std::size_t died_before = count_of(viewer_->output(), died);
  const std::size_t restored_before = count_of(viewer_->output(), restored);
  const auto cut_time = Clock::now();

  host_->kill();
  host_runs_span_.back().second = now_s();
  host_.reset();
  if (with_server) {
    server_->stop();
    server_.reset();
  }
  std::printf("[soak] t=%6.0f s  cut: host killed%s\n", c.at_s, with_server ? ", rendezvous server killed" : "");
  std::fflush(stdout);
  wait_sampling(Clock::now() + 90s, [&] { return count_of(viewer_->output(), died) > died_before; });
  // Back after a few seconds, as a host that restarts would be.
  wait_sampling(Clock::now() + 5s, [] { return false; });
  if (with_server) start_server();
  start_host();

  const int frames_before = frames();
  if (wait_sampling(Clock::now() + 180s, [&] { return count_of(viewer_->output(), restored) > restored_before; }))
    c.restored_s = std::chrono::duration<double>(Clock::now() - cut_time).count();
  if (wait_sampling(Clock::now() + 120s, [&] { return frames() >= frames_before + 2; })) {
    c.picture_s = std::chrono::duration<double>(Clock::now() - cut_time).count();
    c.psnr_db = best_psnr(30);
  }
  // The descriptors and threads once the new session has settled.
  wait_sampling(Clock::now() + 60s, [] { return false; });
  if (auto v = proc_stats(viewer_->pid())) c.viewer_after = *v;
  c.viewer_tree_after = tree_stats(viewer_->pid());
  c.viewer_kinds_after = kinds_of(fd_inventory(viewer_->pid()));
  c.viewer_threads_after = thread_names(viewer_->pid());
  std::printf("[soak] t=%6.0f s  reconnection: restored %s, picture %s, %.1f dB; viewer fds %d -> %d, threads %d -> %d\n",
              now_s(), c.restored_s ? (std::to_string(*c.restored_s) + " s after the cut").c_str() : "never",
              c.picture_s ? (std::to_string(*c.picture_s) + " s after the cut").c_str() : "never", c.psnr_db,
              c.viewer_before.fds, c.viewer_after.fds, c.viewer_before.threads, c.viewer_after.threads);
  std::fflush(stdout);
  cuts_.push_back(c);
}

double median_of(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void Soak::summary() {
  const double end_s = samples_.empty() ? 0 : samples_.back().t_s;
  // Resident memory: the median of the samples of the minute after minute 5 against that of the
  // last minute, so that one sample taken in the middle of a reconnection does not decide.
  auto window = [&](double from, double to, auto field) {
    std::vector<double> v;
    for (const auto& s : samples_)
      if (s.t_s >= from && s.t_s < to) v.push_back(static_cast<double>(field(s)));
    return median_of(v);
  };
  auto growth = [&](const char* what, auto field) {
    const double at5 = window(300, 360, field);
    const double last = window(end_s - 60, end_s + 1, field);
    const double pct = at5 > 0 ? 100.0 * (last - at5) / at5 : 0;
    std::printf("[soak] %s: %.0f kB at minute 5, %.0f kB in the last minute: %+.1f %%%s\n", what, at5, last, pct,
                std::abs(pct) < 5.0 ? "" : "  (goal: under 5 %)");
  };
  std::printf("[soak] summary over %.1f min, %zu samples, %zu cuts\n", end_s / 60, samples_.size(), cuts_.size());
  growth("viewer resident memory", [](const Sample& s) { return s.viewer.rss_kb; });
  growth("viewer with its web engine children", [](const Sample& s) { return s.viewer_tree.rss_kb; });
  // Each host instance: its first samples after it settled (second minute) against its last.
  for (std::size_t i = 0; i < host_runs_span_.size(); ++i) {
    double from = host_runs_span_[i].first, to = host_runs_span_[i].second < 0 ? end_s + 1 : host_runs_span_[i].second;
    auto field = [](const Sample& s) { return s.host.rss_kb; };
    const double first = window(from + 60, from + 120, field);
    const double last = window(to - 60, to, field);
    std::printf("[soak] host run %zu (%.0f..%.0f s): resident %.0f kB after its first minute, %.0f kB at its end (%+.1f %%)\n",
                i + 1, from, to, first, last, first > 0 ? 100.0 * (last - first) / first : 0.0);
  }
  // The level of the viewer's descriptors and threads: the highest count sampled between its
  // first minute and the first cut. The web engine's shared memory ("shm") is left out of the
  // descriptors' level: the engine opens and closes it with the frames it draws, so that it moves
  // by two or three from one sample to the next. The other kinds hold still while a session runs.
  int fds_level = 0, threads_level = 0;
  std::map<std::string, int> kinds_level;   // the highest count of each kind over the same samples
  std::map<std::string, int> names_level;   // and of the threads of each name
  const double first_cut_s = cuts_.empty() ? end_s : cuts_.front().at_s;
  for (const auto& s : samples_)
    if (s.t_s >= 60 && s.t_s < first_cut_s) {
      fds_level = std::max(fds_level, steady_count(s.viewer_kinds));
      threads_level = std::max(threads_level, s.viewer.threads);
      for (const auto& [k, n] : without_shm(s.viewer_kinds)) kinds_level[k] = std::max(kinds_level[k], n);
      for (const auto& [k, n] : s.viewer_threads) names_level[k] = std::max(names_level[k], n);
    }
  int shm_low = -1, shm_high = 0;
  for (const auto& s : samples_) {
    auto it = s.viewer_kinds.find("shm");
    const int n = it == s.viewer_kinds.end() ? 0 : it->second;
    shm_low = shm_low < 0 ? n : std::min(shm_low, n);
    shm_high = std::max(shm_high, n);
  }
  std::printf("[soak] the viewer's level before the first cut: %d descriptors besides the web engine's shared memory"
              " (which held %d to %d over the run), %d threads\n",
              fds_level, std::max(shm_low, 0), shm_high, threads_level);
  bool all_pictures = true, threads_kept = true;
  std::string after_list;
  for (std::size_t i = 0; i < cuts_.size(); ++i) {
    const auto& c = cuts_[i];
    all_pictures &= c.picture_s.has_value() && c.psnr_db >= kPsnrFloorDb;
    threads_kept &= c.viewer_after.threads <= threads_level;
    const int steady_after = steady_count(c.viewer_kinds_after);
    after_list += (after_list.empty() ? "" : ", ") + std::to_string(steady_after);
    std::printf("[soak] cut %zu at %.0f s%s: restored %s s, picture %s s (%.1f dB); viewer fds %d -> %d (%d besides shared"
                " memory), threads %d -> %d; with children fds %d -> %d, threads %d -> %d\n",
                i + 1, c.at_s, c.with_server ? " (server too)" : "",
                c.restored_s ? std::to_string(*c.restored_s).c_str() : "never",
                c.picture_s ? std::to_string(*c.picture_s).c_str() : "never", c.psnr_db, c.viewer_before.fds,
                c.viewer_after.fds, steady_after, c.viewer_before.threads, c.viewer_after.threads,
                c.viewer_tree_before.fds, c.viewer_tree_after.fds, c.viewer_tree_before.threads,
                c.viewer_tree_after.threads);
    // The kinds above their own highest count before the first cut, which name what was added.
    const std::string diff = kinds_above(kinds_level, without_shm(c.viewer_kinds_after));
    if (!diff.empty()) std::printf("[soak]   kinds above their level before the first cut: %s\n", diff.c_str());
    const std::string names = kinds_above(names_level, c.viewer_threads_after);
    if (!names.empty()) std::printf("[soak]   threads by name above their level before the first cut: %s\n", names.c_str());
  }
  std::printf("[soak] every reconnection brought the picture back: %s\n", all_pictures ? "yes" : "NO");
  if (cuts_.empty()) return;

  // A library may open something once, on its first use, which the first reconnection is for
  // some of them (the first session to end): the first reconnection then sets a level one or two
  // above the one before, and a leak shows as the later reconnections climbing above that one.
  const std::map<std::string, int> first_after = without_shm(cuts_.front().viewer_kinds_after);
  const int first_level = steady_count(cuts_.front().viewer_kinds_after);
  bool at_level = true, at_first_level = true;
  std::map<std::string, int> after_first_level;  // the kinds that a later reconnection left above the first one's
  for (std::size_t i = 0; i < cuts_.size(); ++i) {
    const int n = steady_count(cuts_[i].viewer_kinds_after);
    at_level &= n <= fds_level;
    if (i == 0) continue;
    at_first_level &= n <= first_level;
    for (const auto& [k, count] : without_shm(cuts_[i].viewer_kinds_after)) {
      auto it = first_after.find(k);
      const int above = count - (it == first_after.end() ? 0 : it->second);
      if (above > 0) after_first_level[k] = std::max(after_first_level[k], count);
    }
  }
  std::printf("[soak] the viewer's descriptors besides shared memory: %d before the first cut; %s after the reconnections\n",
              fds_level, after_list.c_str());
  const std::string first_added = kinds_above(kinds_level, first_after);
  const char* verdict = "yes";
  if (!at_level) {
    if (at_first_level && cuts_.size() > 1) {
      std::printf("[soak] the first reconnection added %s, which no later one added again: opened once, on first use\n",
                  first_added.empty() ? "nothing named" : first_added.c_str());
      verdict = "yes, at the level of the first reconnection";
    } else {
      if (!after_first_level.empty())
        std::printf("[soak] later reconnections left more than the first one did: %s\n",
                    kinds_above(first_after, after_first_level).c_str());
      verdict = "NO";
    }
  }
  std::printf("[soak] the viewer's descriptors back at their level after every reconnection: %s\n", verdict);
  std::printf("[soak] the viewer's threads back at their level after every reconnection: %s\n", threads_kept ? "yes" : "NO");
}

int Soak::run() {
  start_ = Clock::now();
  next_sample_ = start_;
  start_server();
  start_host();
  if (!host_->wait_for_output(
          [](const std::string& o) { return o.find("[harness] autohost: sharing under code " + kCode) != std::string::npos; },
          120s)) {
    std::cerr << "the host did not start sharing:\n" << host_->output();
    return 1;
  }
  const std::uint16_t debug_port = kelvora::e2e::free_loopback_port();
  auto viewer_env = instance_env(tmp_.path / "viewer", server_->url());
  viewer_env["QTWEBENGINE_REMOTE_DEBUGGING"] = "127.0.0.1:" + std::to_string(debug_port);
  viewer_ = std::make_unique<Program>(std::vector<std::string>{"--autoview", kCode}, viewer_env, tmp_.path / "viewer.txt");
  if (!viewer_->wait_for_output(
          [](const std::string& o) { return o.find("[harness] autoview: connected\n") != std::string::npos; }, 180s)) {
    std::cerr << "the viewer did not connect:\n" << viewer_->output();
    return 1;
  }
  std::string why;
  page_ = DevToolsPage::open(debug_port, 120s, why);
  if (!page_) {
    std::cerr << "the viewer's page: " << why << "\n";
    return 1;
  }
  bool ready = false;
  for (int i = 0; i < 240 && !ready; ++i) {
    auto v = page_->evaluate(kActAsPage);
    ready = v.ok && v.value == "ready";
    if (!ready) std::this_thread::sleep_for(250ms);
  }
  if (!ready) {
    std::cerr << "the page's bridge never came up\n";
    return 1;
  }
  if (!fds_path_.empty()) {
    std::ofstream(fds_path_) << "t_s,process,pid,fd,kind,target\n";
    std::ofstream(threads_path_) << "t_s,process,pid,threads by name\n";
  }
  if (!samples_path_.empty())
    std::ofstream(samples_path_) << "t_s,host_rss_kb,host_fds,host_threads,viewer_rss_kb,viewer_fds,viewer_threads,"
                                    "viewer_tree_rss_kb,viewer_tree_fds,viewer_tree_threads,frames\n";

  const auto end = start_ + total_;
  const int cuts_planned = static_cast<int>(total_ / cut_every_) - (total_ % cut_every_ == Clock::duration::zero());
  int cuts_done = 0;
  while (Clock::now() < end) {
    const auto next_cut = start_ + cut_every_ * (cuts_done + 1);
    if (cuts_done < cuts_planned && next_cut < end) {
      wait_sampling(next_cut, [] { return false; });
      // The rendezvous server goes down with the host once, at the middle cut.
      cut(cuts_done == cuts_planned / 2);
      ++cuts_done;
    } else {
      wait_sampling(end, [] { return false; });
    }
  }
  sample();
  if (host_) host_runs_span_.back().second = now_s();
  summary();
  std::printf("[soak] the viewer's page saw %d frame pull error(s) since its last load; it reloaded itself %d time(s)\n",
              [&] {
                auto v = page_->evaluate("window.__e2e ? window.__e2e.errors : -1", 10s);
                return v.ok && v.value.is_number() ? v.value.get<int>() : -1;
              }(),
              page_reloads_);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("DISPLAY") || !*std::getenv("DISPLAY")) {
    std::cerr << "bench_desktop_soak needs an X display (see bench/README.md)\n";
    return 2;
  }
  const double minutes = argc > 1 ? std::atof(argv[1]) : 30;
  const double cut_every = argc > 2 ? std::atof(argv[2]) : 5;
  const std::string samples = argc > 3 ? argv[3] : "";
  if (minutes <= 0 || cut_every <= 0) {
    std::cerr << "usage: bench_desktop_soak [minutes] [minutes between cuts] [samples.csv]\n";
    return 2;
  }
  Soak soak(minutes, cut_every, samples);
  return soak.run();
}
