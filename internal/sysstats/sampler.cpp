/*
 * Turns successive counter readings into points of percentages and rates, and keeps the latest
 * kMaxPoints of them. Begin stores a first reading, and each Sample compares a new one with the
 * last. Run calls Begin once, then Sample at each interval until its wait returns false. The mutex
 * guards the last reading and the points, so Points can be called from another thread.
 */
#include "internal/sysstats/sampler.hpp"

#include <algorithm>

#include "internal/base/json.hpp"
#include "internal/base/text.hpp"

namespace orvane::sysstats {
namespace {

double Percent(double v) { return std::clamp(v, 0.0, 100.0); }

std::string SecondsUTC(Time t) { return FormatRFC3339(std::chrono::floor<std::chrono::seconds>(t), 0); }

}  // namespace

json::OrderedJson ToJSON(const Point& p) {
  json::OrderedJson j;
  j["t"] = SecondsUTC(p.Time);
  const auto put = [&j](const char* key, const std::optional<double>& v) {
    // An unknown figure has no key at all, which keeps it apart from a measured 0.
    if (v) j[key] = *v;
  };
  put("cpu", p.CPU);
  put("nvr_cpu", p.NVRCPU);
  put("memory", p.Memory);
  put("rx_bps", p.RxBps);
  put("tx_bps", p.TxBps);
  put("temp_c", p.Temp);
  return j;
}

json::OrderedJson ToJSON(const std::vector<Point>& points) {
  json::OrderedJson list = json::OrderedJson::array();
  for (const auto& p : points) list.push_back(ToJSON(p));
  return list;
}

// At least one processor, since Sample divides by the count.
Sampler::Sampler(Readers readers, int cpus) : readers_(std::move(readers)), cpus_(std::max(cpus, 1)) {}

void Sampler::Run(const Context& ctx) {
  Begin();
  // Keeps the minute's cadence however long a sample takes.
  auto next = std::chrono::steady_clock::now() + kInterval;
  while (ctx.Wait(next - std::chrono::steady_clock::now())) {
    Sample();
    next += kInterval;
    const auto now = std::chrono::steady_clock::now();
    if (next < now) next = now + kInterval;  // after a suspend: no burst of samples
  }
}

void Sampler::Begin() {
  Reading first = readers_.read();
  std::lock_guard lock(mu_);
  last_ = first;
}

void Sampler::Sample() {
  Reading cur = readers_.read();
  std::lock_guard lock(mu_);
  const Reading prev = last_;
  // Replaced even if no point follows, so the next difference starts from here.
  last_ = cur;
  const double elapsed = std::chrono::duration<double>(cur.mono - prev.mono).count();
  if (elapsed <= 0) return;

  Point p;
  p.Time = cur.at;
  // A counter that went backwards gives no figure, as the unsigned difference would wrap; the
  // total must also have grown, being the divisor.
  if (prev.cpuOK && cur.cpuOK && cur.cpuTotal > prev.cpuTotal && cur.cpuBusy >= prev.cpuBusy)
    p.CPU = Percent(static_cast<double>(cur.cpuBusy - prev.cpuBusy) / static_cast<double>(cur.cpuTotal - prev.cpuTotal) *
                    100);
  // A share of all processors: 24 s of CPU over 60 s on 4 processors is 24 / 240, or 10 percent.
  if (prev.procOK && cur.procOK && cur.proc >= prev.proc)
    p.NVRCPU = Percent(static_cast<double>(cur.proc - prev.proc) / 1e9 / (cpus_ * elapsed) * 100);
  if (prev.netOK && cur.netOK && cur.rx >= prev.rx && cur.tx >= prev.tx) {
    // Bytes per second over the measured time, not the nominal interval.
    p.RxBps = static_cast<double>(cur.rx - prev.rx) / elapsed;
    p.TxBps = static_cast<double>(cur.tx - prev.tx) / elapsed;
  }
  if (readers_.memory) p.Memory = readers_.memory();
  if (readers_.temp) p.Temp = readers_.temp();

  points_.push_back(p);
  // New points go to the back, so the oldest are dropped.
  if (points_.size() > kMaxPoints) points_.erase(points_.begin(), points_.end() - kMaxPoints);
}

// Returns copies made under the lock; a point exactly at since is included.
std::vector<Point> Sampler::Points(Time since) const {
  std::lock_guard lock(mu_);
  std::vector<Point> out;
  for (const auto& p : points_)
    if (p.Time >= since) out.push_back(p);
  return out;
}

}  // namespace orvane::sysstats
