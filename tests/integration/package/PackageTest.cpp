// The Debian package: what it holds, with which owners and modes, its units
// (the same as `tolvane -install` writes, and valid for systemd), and a real
// install and purge on this machine.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "tests/support/Daemon.h"

namespace fs = std::filesystem;

namespace {
const std::string kApp = "/opt/ordwyn-client";

// Runs a command line through /bin/sh with a 120 s limit and returns only its output, dropping the
// exit status, so callers can only search the text it printed.
std::string Sh(const std::string& command) {
  return RunProcess({"/bin/sh", "-c", command}, {}, 120s).output;
}

// Builds the package from this build folder into `folder`; its path.
std::string BuildPackage(const std::string& folder) {
  // cpack makes a DEB from the build folder's CPack configuration, with up to 300 s; -B puts its
  // results under `folder`.
  auto r = RunProcess({"/usr/bin/cpack", "-G", "DEB", "-B", folder, "--config",
                       std::string(ORDWYN_BINARY_DIR) + "/CPackConfig.cmake"},
                      {}, 300s);
  EXPECT_EQ(r.status, 0) << r.output;
  // The first .deb the directory listing yields is returned, so the folder is expected to hold a
  // single package.
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().extension() == ".deb") return e.path().string();
  // With no package the test is marked failed but goes on with an empty path; every test starts
  // with ASSERT_FALSE(deb.empty()) for this case.
  ADD_FAILURE() << "no package made: " << r.output;
  return {};
}

// Mode and owner as dpkg-deb prints them, such as "-rwxr-xr-x" and "root/root".
struct Entry {
  std::string mode, owner;
};
// dpkg-deb -c: path (without the leading '.') to mode and owner.
std::map<std::string, Entry> Contents(const std::string& deb) {
  std::map<std::string, Entry> entries;
  // Each listing line is read as six whitespace-separated fields, and lines with fewer are
  // skipped; reading stops at the first blank after the path, so a link's " -> target" never
  // reaches `path`.
  std::istringstream lines(RunProcess({"/usr/bin/dpkg-deb", "-c", deb}).output);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream in(line);
    std::string mode, owner, size, date, time, path;
    if (!(in >> mode >> owner >> size >> date >> time >> path)) continue;
    // A link's line goes on with " -> target".
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    // If a path were listed twice, the later line would win.
    entries[path.substr(1)] = {mode, owner};
  }
  return entries;
}

// The search resumes after the inserted text, so a `to` that contains `from` is not rewritten
// again: Replace("/r/opt/x", "/r/opt", "/opt") gives "/opt/x".
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
    text.replace(pos, from.size(), to);
  return text;
}

// The processor an ELF program is for (e_machine, little-endian on both of ours); -1 if unreadable.
int ElfMachine(const std::string& path) {
  // Only the first 20 bytes are needed: the 4-byte magic, then e_machine at offsets 18 and 19.
  std::string head(20, '\0');
  std::ifstream in(path, std::ios::binary);
  if (!in.read(head.data(), 20) || head.compare(0, 4,
                                                "\x7f"
                                                "ELF") != 0)
    return -1;
  // Little-endian: the low byte is at 18 and the high byte at 19, so bytes 0x3e, 0x00 give 62.
  return static_cast<unsigned char>(head[18]) | static_cast<unsigned char>(head[19]) << 8;
}
int ExpectedElfMachine() {
  const std::string arch = ORDWYN_DEB_ARCH;
  return arch == "arm64"   ? 183
         : arch == "amd64" ? 62
                           : 0;  // EM_AARCH64, EM_X86_64; no other is built here
}

// The package is built once per suite and shared through static members; each test unpacks or
// extracts into its own subfolder of `dir` (out, docroot, root, control), so the tests do not step
// on each other.
class Package : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new TempDir;
    deb = BuildPackage(dir->file("out"));
  }
  // Runs after the last test of the suite; `dir` is reset so no pointer to the deleted folder is
  // left.
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }
  static TempDir* dir;
  static std::string deb;
};
TempDir* Package::dir = nullptr;
std::string Package::deb;
}  // namespace

TEST_F(Package, HoldsTheProgramsUnitsAndDesktopEntryOwnedByRoot) {
  ASSERT_FALSE(deb.empty());
  // dpkg-deb -I prints the control fields, then one line per control member with its size, line
  // count and a '*' for executable ones, which the regex below matches.
  std::string info = RunProcess({"/usr/bin/dpkg-deb", "-I", deb}).output;
  EXPECT_NE(info.find("Package: ordwyn-client\n"), std::string::npos) << info;
  EXPECT_NE(info.find("Version: 3.1\n"), std::string::npos);
  EXPECT_NE(info.find("Architecture: " ORDWYN_DEB_ARCH "\n"), std::string::npos) << info;
  EXPECT_EQ(fs::path(deb).filename(), "ordwyn-client_3.1_" ORDWYN_DEB_ARCH ".deb");
  // The maintainer scripts' needs, then what dpkg-shlibdeps found in the programs.
  EXPECT_TRUE(std::regex_search(
      info,
      std::regex(R"(Depends: adduser, init-system-helpers \(>= [0-9.]+\), .*libasound2 \(>=)")))
      << info;
  // Each maintainer script must appear with the '*' mark; a missing or non-executable script fails
  // with the whole info text shown.
  for (const char* script : {"postinst", "prerm", "postrm"})
    EXPECT_TRUE(
        std::regex_search(info, std::regex(std::string(R"(\d+ bytes, +\d+ lines +\* +)") + script)))
        << script << " missing or not executable\n"
        << info;

  auto entries = Contents(deb);
  // Exact modes for the paths that must be shipped; any other entry is only held to the ownership,
  // write and location rules below.
  const std::pair<std::string, std::string> expected[] = {
      {kApp + "/tolvane", "-rwxr-xr-x"},
      {"/lib/systemd/system/OrdwynClient.service", "-rw-r--r--"},
      {"/usr/lib/systemd/user/OrdwynClient.service", "-rw-r--r--"},
      {"/usr/share/applications/ordwyn-client-settings.desktop", "-rw-r--r--"},
      {"/usr/share/polkit-1/actions/com.ordwyn.client.settings.policy", "-rw-r--r--"},
      {kApp, "drwxr-xr-x"},
  };
  for (const auto& [path, mode] : expected) {
    ASSERT_TRUE(entries.count(path)) << path;
    EXPECT_EQ(entries[path].mode, mode) << path;
  }
  // find('w', 3) starts at the owner's execute position, so the owner's own 'w' at index 2 is
  // skipped: "-rw-r--r--" passes, while "-rw-rw-r--" finds a 'w' at 5 and fails.
  for (const auto& [path, e] : entries) {
    EXPECT_EQ(e.owner, "root/root") << path;
    // A symbolic link's own mode means nothing.
    if (e.mode[0] != 'l') {
      EXPECT_EQ(e.mode.find('w', 3), std::string::npos) << path << " writable by others than root";
    }
    // Everything lands in the application folder or where systemd and desktops look.
    EXPECT_TRUE(path.rfind(kApp, 0) == 0 || path.rfind("/lib", 0) == 0 ||
                path.rfind("/usr", 0) == 0 || path == "/opt")
        << path;
  }
  // These programs are optional; their mode is checked only when they are packaged.
  for (const char* program : {"tolvanecfg", "tolvanesim"})
    if (entries.count(kApp + "/" + program)) {
      EXPECT_EQ(entries[kApp + "/" + program].mode, "-rwxr-xr-x");
    }
}

TEST_F(Package, PassesLintianAndShipsItsDocumentation) {
  ASSERT_FALSE(deb.empty());
  // lintian exits non-zero on errors; the two searches below also catch an "E: " line at the very
  // start of the output or after any newline.
  auto r = RunProcess({"/usr/bin/lintian", "--fail-on", "error", deb}, {}, 300s);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output.find("\nE: "), std::string::npos) << r.output;
  EXPECT_EQ(r.output.rfind("E: ", 0), std::string::npos) << r.output;

  auto entries = Contents(deb);
  for (const char* path :
       {"/usr/share/doc/ordwyn-client/copyright", "/usr/share/doc/ordwyn-client/changelog.gz",
        "/usr/share/lintian/overrides/ordwyn-client", "/usr/share/man/man8/tolvane.8.gz",
        "/usr/share/man/man1/tolvanecfg.1.gz", "/usr/share/man/man1/tolvanesim.1.gz",
        "/usr/share/man/man1/tolvanesend.1.gz"})
    EXPECT_TRUE(entries.count(path)) << path;
  // The programs are on the PATH as links into the application folder.
  const std::string listing = RunProcess({"/usr/bin/dpkg-deb", "-c", deb}).output;
  // The trailing newline makes the link target match whole, so a longer target would not pass.
  EXPECT_NE(listing.find("./usr/sbin/tolvane -> /opt/ordwyn-client/tolvane\n"), std::string::npos)
      << listing;
  EXPECT_NE(listing.find("./usr/bin/tolvanecfg -> /opt/ordwyn-client/tolvanecfg\n"),
            std::string::npos)
      << listing;

  // `man tolvane` on the unpacked package covers what an administrator looks for.
  const std::string root = dir->file("docroot");
  ASSERT_EQ(RunProcess({"/usr/bin/dpkg-deb", "-x", deb, root}).status, 0);
  // man -l formats the file itself rather than a page from the manual path; MANWIDTH and the cat
  // pagers give plain text with no terminal, and each heading must stand on a line of its own.
  auto page = RunProcess({"/usr/bin/man", "-l", root + "/usr/share/man/man8/tolvane.8.gz"},
                         {{"MANWIDTH", "80"}, {"MANPAGER", "cat"}, {"PAGER", "cat"}}, 60s);
  ASSERT_EQ(page.status, 0) << page.output;
  for (const char* heading :
       {"THE APPLICATION FOLDER", "SETTINGS", "SIGNALS", "ENVIRONMENT", "FILES", "THE JOURNAL"})
    EXPECT_NE(page.output.find(std::string("\n") + heading + "\n"), std::string::npos) << heading;
}

TEST_F(Package, ItsUnitsAreWhatInstallWritesAndSystemdAcceptsThem) {
  ASSERT_FALSE(deb.empty());
  const std::string root = dir->file("root");
  ASSERT_EQ(RunProcess({"/usr/bin/dpkg-deb", "-x", deb, root}).status, 0);
  const std::string systemUnit = ReadTextFile(root + "/lib/systemd/system/OrdwynClient.service");
  const std::string userUnit = ReadTextFile(root + "/usr/lib/systemd/user/OrdwynClient.service");
  // The e_machine in the unpacked program must match the package's architecture name, so a package
  // labelled for one processor with a program for another fails.
  EXPECT_EQ(ElfMachine(root + kApp + "/tolvane"), ExpectedElfMachine())
      << "tolvane is not built for " ORDWYN_DEB_ARCH;

  // The packaged program writes the same unit for its own folder.
  TempDir units;
  // ORDWYN_UNIT_DIR sends the unit into a temporary folder; run from the unpacked tree, the unit
  // names that tree, so Replace maps it back to kApp before comparing it with the packaged unit.
  auto r = RunProcess({root + kApp + "/tolvane", "-install", "silent"},
                      {{"ORDWYN_UNIT_DIR", units.path()}});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(Replace(ReadTextFile(units.file("OrdwynClient.service")), root + kApp, kApp),
            systemUnit);

  // Each expected line ends in "\n", so "WatchdogSec=30s" cannot pass on a line such as
  // "WatchdogSec=300s".
  for (const char* line :
       {"Type=notify\n", "ExecStart=/opt/ordwyn-client/tolvane\n", "Restart=on-failure\n",
        "WatchdogSec=30s\n", "User=ordwyn-client\n", "SupplementaryGroups=audio\n",
        "LimitRTPRIO=3\n", "LimitNICE=-4\n", "NoNewPrivileges=yes\n", "ProtectSystem=strict\n",
        "ReadWritePaths=/opt/ordwyn-client\n", "StateDirectory=ordwyn-client\n",
        "ProtectHome=yes\n", "PrivateTmp=yes\n",
        "RestrictAddressFamilies=AF_UNIX AF_INET AF_NETLINK\n", "WantedBy=multi-user.target\n",
        "Documentation=man:tolvane(8)\n"})
    EXPECT_NE(systemUnit.find(line), std::string::npos) << line << systemUnit;
  for (const char* line : {"Type=notify\n", "ExecStart=/opt/ordwyn-client/tolvane\n",
                           "WatchdogSec=30s\n", "WantedBy=default.target\n"})
    EXPECT_NE(userUnit.find(line), std::string::npos) << line << userUnit;
  // The user unit runs as the user who starts it, so it has no User= line.
  EXPECT_EQ(userUnit.find("User="), std::string::npos);

  if (!fs::exists("/usr/bin/systemd-analyze")) GTEST_SKIP() << "no systemd-analyze here";
  // systemd checks the program exists: point the units at the unpacked one.
  fs::create_directories(units.file("run/systemd"));
  // The system unit is verified as a system unit and the user unit with --user; --man=no stops
  // systemd-analyze from requiring the man page named by Documentation=.
  const std::pair<std::string, std::vector<std::string>> checks[] = {
      // The manual page it names comes with the package, not installed here.
      {systemUnit, {"/usr/bin/systemd-analyze", "verify", "--man=no"}},
      {userUnit, {"/usr/bin/systemd-analyze", "--user", "verify", "--man=no"}}};
  int i = 0;
  for (const auto& [text, argv] : checks) {
    // Each unit gets its own folder (check0, check1) so both keep the file name
    // OrdwynClient.service.
    const std::string path = units.file("check" + std::to_string(i++) + "/OrdwynClient.service");
    fs::create_directories(fs::path(path).parent_path());
    // Only ExecStart is pointed at the unpacked program, which systemd requires to exist; the
    // other lines are verified as packaged.
    WriteTextFile(path, Replace(text, "ExecStart=" + kApp, "ExecStart=" + root + kApp));
    auto args = argv;
    args.push_back(path);
    // The --user check looks in XDG_RUNTIME_DIR, which points at the run/systemd folder made
    // above.
    auto v = RunProcess(args, {{"XDG_RUNTIME_DIR", units.file("run")}});
    EXPECT_EQ(v.status, 0) << v.output;
    // Empty output means systemd-analyze printed no warnings as well as no errors.
    EXPECT_EQ(v.output, "") << text;
  }
}

TEST_F(Package, MaintainerScriptsAreValidShell) {
  ASSERT_FALSE(deb.empty());
  const std::string control = dir->file("control");
  // -e extracts the control members, and sh -n parses each script without running it.
  ASSERT_EQ(RunProcess({"/usr/bin/dpkg-deb", "-e", deb, control}).status, 0);
  for (const char* script : {"postinst", "prerm", "postrm"}) {
    auto r = RunProcess({"/bin/sh", "-n", control + "/" + script});
    EXPECT_EQ(r.status, 0) << script << ": " << r.output;
  }
}

// dpkg -i for real, and purge again; only where nothing else owns the name.
TEST_F(Package, InstallsSetsUpTheAccountAndFolderAndPurgesWithoutATrace) {
  ASSERT_FALSE(deb.empty());
  if (::geteuid() != 0) GTEST_SKIP() << "dpkg -i needs root";
  // One such test at a time on this machine.
  int lock = ::open("/tmp/ordwyn-client-package-test.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  struct Unlock {
    int fd;
    ~Unlock() { ::close(fd); }
  } unlock{lock};
  // stderr is discarded, and the test skips whenever the printed status text contains "installed".
  if (Sh("dpkg-query -W -f='${Status}' ordwyn-client 2>/dev/null").find("installed") !=
      std::string::npos)
    GTEST_SKIP() << "ordwyn-client is installed on this machine; not touching it";
  if (::getpwnam("ordwyn-client") || fs::exists(kApp))
    GTEST_SKIP() << "an ordwyn-client account or " << kApp << " exists already; not touching it";

  // Retries up to 30 times, 2 s apart, only while a failure's output mentions "lock"; success or
  // any other failure returns at once.
  auto dpkg = [](const std::vector<std::string>& args) {
    ProcessResult r;
    // Another installation may hold dpkg's lock for a moment.
    for (int attempt = 0; attempt < 30; ++attempt) {
      r = RunProcess(args, {{"DEBIAN_FRONTEND", "noninteractive"}}, 120s);
      if (r.status == 0 || r.output.find("lock") == std::string::npos) break;
      std::this_thread::sleep_for(2s);
    }
    return r;
  };
  // Purge's destructor runs on every exit after this point, failed ASSERTs included, so the
  // package does not stay installed; its result is ignored, since the explicit purge below may
  // already have removed it.
  struct Purge {
    std::function<ProcessResult(const std::vector<std::string>&)> dpkg;
    ~Purge() { dpkg({"/usr/bin/dpkg", "--purge", "ordwyn-client"}); }
  } purgeAtEnd{dpkg};

  auto r = dpkg({"/usr/bin/dpkg", "-i", deb});
  ASSERT_EQ(r.status, 0) << r.output;

  const passwd* pw = ::getpwnam("ordwyn-client");
  ASSERT_NE(pw, nullptr);
  const gid_t group = ::getgrnam("ordwyn-client")->gr_gid;
  EXPECT_LT(pw->pw_uid, 1000u);  // a system account
  // id -nG lists the account's group names, which must include audio.
  EXPECT_NE(Sh("id -nG ordwyn-client").find("audio"), std::string::npos);
  struct Expect {
    std::string path;
    uid_t uid;
    gid_t gid;
    mode_t mode;
  };
  // st_mode is compared whole, so each mode includes its file type; 01775 is a sticky,
  // group-writable folder, and 02775 is setgid, so files made inside take the folder's group.
  const Expect expected[] = {
      {kApp, 0, group, S_IFDIR | 01775},
      {kApp + "/logs", pw->pw_uid, group, S_IFDIR | 02775},
      {kApp + "/sounds", pw->pw_uid, group, S_IFDIR | 02775},
      {kApp + "/tolvane", 0, 0, S_IFREG | 0755},
      {"/var/lib/ordwyn-client", pw->pw_uid, group, S_IFDIR | 0750},
      {"/lib/systemd/system/OrdwynClient.service", 0, 0, S_IFREG | 0644},
  };
  for (const auto& e : expected) {
    struct stat st {};
    ASSERT_EQ(::stat(e.path.c_str(), &st), 0) << e.path;
    EXPECT_EQ(st.st_uid, e.uid) << e.path;
    EXPECT_EQ(st.st_gid, e.gid) << e.path;
    // std::oct makes a failing mode print in octal, as written above.
    EXPECT_EQ(st.st_mode, e.mode) << e.path << std::oct << " mode " << st.st_mode;
  }
  // Enabled for the next boot; nothing started, since systemd does not run here.
  EXPECT_EQ(
      fs::read_symlink("/etc/systemd/system/multi-user.target.wants/OrdwynClient.service").string(),
      "/lib/systemd/system/OrdwynClient.service");
  // The account may write beside the programs but cannot replace them.
  EXPECT_EQ(
      RunProcess({"/usr/sbin/runuser", "-u", "ordwyn-client", "--", "/bin/touch", kApp + "/probe"})
          .status,
      0);
  // Replacing tolvane must fail: the folder is sticky and tolvane belongs to root, so being able
  // to write in the folder does not let the account rename over root's file.
  EXPECT_NE(RunProcess({"/usr/sbin/runuser", "-u", "ordwyn-client", "--", "/bin/mv", "-f",
                        kApp + "/probe", kApp + "/tolvane"})
                .status,
            0);
  // The probe is still there and tolvane is still executable, so the failed mv touched neither.
  EXPECT_TRUE(fs::exists(kApp + "/probe"));
  struct stat st {};
  ASSERT_EQ(::stat((kApp + "/tolvane").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0111, 0111u);
  fs::remove(kApp + "/probe");

  // This purge must succeed; afterwards the folders, the unit, the enabled link, the account and
  // its group must all be gone.
  r = dpkg({"/usr/bin/dpkg", "--purge", "ordwyn-client"});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_FALSE(fs::exists(kApp));
  EXPECT_FALSE(fs::exists("/var/lib/ordwyn-client"));
  EXPECT_FALSE(fs::exists("/lib/systemd/system/OrdwynClient.service"));
  EXPECT_FALSE(fs::is_symlink("/etc/systemd/system/multi-user.target.wants/OrdwynClient.service"));
  EXPECT_EQ(::getpwnam("ordwyn-client"), nullptr);
  EXPECT_EQ(::getgrnam("ordwyn-client"), nullptr);
}
