/*
 * Mounts a FUSE pass-through of a folder whose daemon can be stopped and continued, so that calls
 * on the mount hang on demand. Mount checks what the host offers, writes the Python script to a
 * temporary folder, starts it as a peer process and waits until the mount shows in the kernel's
 * table. Hang and Resume are signals to that process. Unmount, which the destructor runs, resumes
 * the daemon, unmounts, then waits for it to end.
 */
#include "internal/testing/hung_drive.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "internal/base/file.hpp"
#include "internal/base/path.hpp"
#include "internal/testing/wait.hpp"

namespace orvane::testing {
namespace {

using namespace std::chrono_literals;

// Debian's python3 (python3-fusepy lives there), whatever python3 PATH names first.
constexpr const char* kPython = "/usr/bin/python3";

// Every call goes to the backing folder as it is.
constexpr std::string_view kPassThrough = R"(import errno, os, sys
from fusepy import FUSE, FuseOSError, Operations

class PassThrough(Operations):
    def __init__(self, root):
        self.root = root

    def _at(self, path):
        return os.path.join(self.root, path.lstrip('/'))

    def access(self, path, mode):
        if not os.access(self._at(path), mode):
            raise FuseOSError(errno.EACCES)

    def chmod(self, path, mode):
        return os.chmod(self._at(path), mode)

    def chown(self, path, uid, gid):
        return os.chown(self._at(path), uid, gid)

    def getattr(self, path, fh=None):
        st = os.lstat(self._at(path))
        return {k: getattr(st, k) for k in ('st_atime', 'st_ctime', 'st_gid', 'st_mode', 'st_mtime',
                                            'st_nlink', 'st_size', 'st_uid', 'st_blocks')}

    def readdir(self, path, fh):
        return ['.', '..'] + os.listdir(self._at(path))

    def readlink(self, path):
        return os.readlink(self._at(path))

    def mkdir(self, path, mode):
        return os.mkdir(self._at(path), mode)

    def rmdir(self, path):
        return os.rmdir(self._at(path))

    def unlink(self, path):
        return os.unlink(self._at(path))

    def rename(self, old, new):
        return os.rename(self._at(old), self._at(new))

    def utimens(self, path, times=None):
        return os.utime(self._at(path), times)

    def statfs(self, path):
        st = os.statvfs(self._at(path))
        return {k: getattr(st, k) for k in ('f_bavail', 'f_bfree', 'f_blocks', 'f_bsize', 'f_favail',
                                            'f_ffree', 'f_files', 'f_flag', 'f_frsize', 'f_namemax')}

    def open(self, path, flags):
        return os.open(self._at(path), flags)

    def create(self, path, mode, fi=None):
        return os.open(self._at(path), os.O_WRONLY | os.O_CREAT | os.O_EXCL, mode)

    def read(self, path, length, offset, fh):
        return os.pread(fh, length, offset)

    def write(self, path, data, offset, fh):
        return os.pwrite(fh, data, offset)

    def truncate(self, path, length, fh=None):
        if fh is not None:
            return os.ftruncate(fh, length)
        os.truncate(self._at(path), length)

    def flush(self, path, fh):
        return 0

    def release(self, path, fh):
        return os.close(fh)

    def fsync(self, path, datasync, fh):
        return os.fdatasync(fh) if datasync else os.fsync(fh)

FUSE(PassThrough(sys.argv[1]), sys.argv[2], foreground=True, nothreads=False)
)";

// Looks for the mount point followed by a type that starts with "fuse", which also covers types
// with a suffix, "fuse.name". The path has to be spelled as the kernel lists it: absolute, with no
// trailing slash. An unreadable table counts as not mounted.
bool Mounted(const std::string& mount_point) {
  auto mounts = ReadFile("/proc/self/mounts");
  return mounts && mounts->find(fmt::format(" {} fuse", mount_point)) != std::string::npos;
}

}  // namespace

Result<std::unique_ptr<HungDrive>> HungDrive::Mount(const std::string& backing, const std::string& mount_point) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) return Fail("FUSE is not available here: no usable /dev/fuse");
  if (FindOnPath("fusermount3").empty()) return Fail("fusermount3 is missing (scripts/deps installs fuse3)");
  // A missing interpreter ends here too: Run gives -1 when it cannot start the program.
  if (Run({kPython, "-c", "import fusepy"}).exit_code != 0)
    return Fail("python3-fusepy is missing (scripts/deps installs it)");
  for (const auto& dir : {backing, mount_point})
    if (Status s = MkdirAll(dir, 0755); !s) return Fail(s.error());
  auto script_dir = std::make_unique<TempDir>();
  const std::string script = script_dir->File("pass_through.py");
  if (Status s = WriteFile(script, kPassThrough, 0644); !s) return Fail(s.error());
  // Both streams are collected so that a refused mount is reported in the daemon's own words. The
  // script runs FUSE in the foreground, so the process started here is the daemon itself and
  // signals reach it.
  auto daemon = PeerProcess::Start({kPython, script, backing, mount_point},
                                   {.collect = PeerOptions::Collect::kBoth, .input = PeerOptions::Stdin::kNull});
  if (!daemon) return Fail(daemon.error());
  // The wait ends early when the daemon exits, rather than sitting out the 10 s. Either condition
  // can end it, so the mount is looked up once more to tell them apart.
  if (!WaitUntil([&] { return Mounted(mount_point) || daemon->Wait(0ms).has_value(); }, 10s) ||
      !Mounted(mount_point)) {
    const std::string output = daemon->Output();
    // Clears a mount that came up too late; the result is ignored because there may be nothing to
    // unmount.
    Run({"fusermount3", "-uz", mount_point});
    return Fail(fmt::format("mounting a FUSE pass-through is refused here: {}", output));
  }
  // The constructor is private, so std::make_unique cannot reach it.
  return std::unique_ptr<HungDrive>(new HungDrive(std::move(script_dir), mount_point, std::move(*daemon)));
}

HungDrive::HungDrive(std::unique_ptr<TempDir> script_dir, std::string mount_point, PeerProcess daemon)
    : script_dir_(std::move(script_dir)), mount_point_(std::move(mount_point)), daemon_(std::move(daemon)) {}

HungDrive::~HungDrive() { Unmount(); }

// SIGSTOP cannot be caught or ignored, so the daemon stops wherever it is, and requests wait until
// SIGCONT.
void HungDrive::Hang() { daemon_.Signal(SIGSTOP); }

void HungDrive::Resume() { daemon_.Signal(SIGCONT); }

void HungDrive::Unmount() {
  if (!mounted_) return;
  mounted_ = false;
  Resume();  // first: a stopped daemon would hold the unmount too
  // A timeout counts as a failure as well: Run kills the command and gives 137, which leads to the
  // lazy unmount.
  if (Run({"fusermount3", "-u", mount_point_}, {.timeout = 10s}).exit_code != 0)
    Run({"fusermount3", "-uz", mount_point_}, {.timeout = 10s});  // still in use: detached now, gone when let go
  // The daemon ends once its mount is gone; the peer's end kills it otherwise.
  (void)daemon_.Wait(5s);
}

}  // namespace orvane::testing
