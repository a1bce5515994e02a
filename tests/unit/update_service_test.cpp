/*
 * Tests a client's self-update from the signed JSON manifest to the swapped application directory.
 * A manifest is parsed and ranked against the running version; the package it names is then
 * downloaded, checked, unpacked into a staging folder beside the application directory and moved
 * into its place. The first tests take these steps alone, on archives and folders built in
 * temporary directories; the service tests then drive the whole path through an in-memory HTTPS
 * client, and the last group runs the real https module against a local server. Several tests need
 * this program itself to be stamped 1.38.0+1, so their expected texts change with the build's
 * version.
 */
#include "shell/update_service.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <thread>

#include "fake_app.hpp"
#include "shell/https_module.hpp"
#include "shell/services.hpp"
#include "text.hpp"
#include "update_fixtures.hpp"
#include "update_manifest.hpp"
#include "version_stamp.hpp"

using namespace quenmar;
using namespace quenmar::shell;
using namespace quenmar::testing;

namespace {

// The parse result is dereferenced unchecked, so pass only text that is a full semantic version,
// such as "1.39.0"; "2.0" would not do, as the manifest tests show.
SemVer version(const char* text) {
  return *SemVer::parse(text);
}

// Ranks above 1.38.0 and 1.38.0+1, so the check against the installed version lets it through. It
// has to match the version that the tests give to package_entries().
const SemVer NEW = version("1.39.0");

std::string manifest_json(const std::string& version, const std::string& url, const std::string& signature,
                          std::uint64_t size = 1000) {
  // The JSON library turns a braced list into an object when each element is a pair starting with
  // a string. That is why the single platform entry has a second pair of braces: without them
  // "platforms" would become a two-element array.
  nlohmann::json doc = {
      {"version", version},
      {"pub_date", "2025-06-01T12:00:00Z"},
      {"notes", "Faster trains."},
      {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", signature}, {"size", size}}}}}};
  return doc.dump();
}

// Names in a folder, sorted; hidden leftovers of an install show up here.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // directory_iterator gives entries in no fixed order, and the tests compare the whole list, so
  // it has to be sorted. Names with a leading dot come before those starting with a letter.
  std::sort(names.begin(), names.end());
  return names;
}

// A packaged client of the given version at <root>/quenmar.
fs::path make_app_dir(const fs::path& root, const std::string& version) {
  fs::path app = root / "quenmar";
  fs::create_directories(app / "lib");
  // Plain text, so no version stamp can be read from it. The tests that install over this folder
  // expect the update to go ahead all the same.
  write_file(app / "quen-mar", "old client");
  write_file(app / "quenmar", "old launcher");
  write_file(app / "VERSION", version);
  // Has no counterpart in a new package, so it tells a whole replacement from a merge: it must be
  // gone after an install and still there after a failed one.
  write_file(app / "lib" / "only-in-old", "x");
  // Sets 0755 explicitly, so the mode does not depend on the umask of whoever runs the tests.
  fs::permissions(app, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  return app;
}

}  // namespace

TEST(UpdateManifest, ReadsOurFormat) {
  auto m = parse_update_manifest(manifest_json("1.39.0+7", "https://quenmar.net/p.tar.gz", "sig text"));
  ASSERT_TRUE(m.ok()) << m.error();
  // The text keeps the build metadata "+7", which plays no part in ranking but belongs to the
  // version as published.
  EXPECT_EQ(m->version_text, "1.39.0+7");
  EXPECT_EQ(m->version.minor, 39u);
  EXPECT_EQ(m->pub_date, "2025-06-01T12:00:00Z");
  EXPECT_EQ(m->notes, "Faster trains.");
  EXPECT_EQ(m->url, "https://quenmar.net/p.tar.gz");
  EXPECT_EQ(m->signature, "sig text");
  EXPECT_EQ(m->size, 1000u);
  // 1.39.0 ranks above 1.38.0, so there is an update to dereference, and it must carry the size
  // along for the later download.
  EXPECT_EQ(offered_update(*m, version("1.38.0"))->size, 1000u);

  // The smallest manifest that passes: notes and pub_date may be absent and come out empty, and
  // the unknown field "extra" is ignored. The size 268435456 is exactly the cap, which is still
  // allowed; the next test refuses one byte more.
  auto minimal = parse_update_manifest(
      R"({"version":"2.0.0","platforms":{"linux-x86_64":{"url":"https://x/p","signature":"s","size":268435456}},"extra":1})");
  ASSERT_TRUE(minimal.ok()) << minimal.error();
  EXPECT_EQ(minimal->notes, "");
  EXPECT_EQ(minimal->pub_date, "");
}

TEST(UpdateManifest, RefusesWhatIsNotOne) {
  // Wraps one platform entry in an otherwise valid manifest, so that the entry alone decides the
  // error. The entry brings its own closing brace; the two added here close "platforms" and the
  // document.
  auto platform = [](const std::string& entry) {
    return R"({"version":"2.0.0","platforms":{"linux-x86_64":)" + entry + "}}";
  };
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  // Several texts have more than one thing missing, so the expected errors also fix the order of
  // the checks: version first, then notes, then platforms, and within the package the address, the
  // signature and the size. The last text is nothing but spaces, yet the error is about its
  // length, so the length must be judged before the text is parsed.
  std::vector<Case> cases = {
      {"not JSON", "{", "manifest is not a JSON object"},
      {"a list", "[]", "manifest is not a JSON object"},
      {"no version", R"({"platforms":{}})", "manifest has no version"},
      {"version not a text", R"({"version":2})", "manifest field version is not a text"},
      {"version not semantic", R"({"version":"2.0"})", "manifest version is not a semantic version"},
      {"notes not a text", R"({"version":"2.0.0","notes":[]})", "manifest field notes is not a text"},
      {"no platforms", R"({"version":"2.0.0"})", "manifest has no platforms"},
      {"only another platform", R"({"version":"2.0.0","platforms":{"windows-x86_64":{}}})",
       "manifest has no package for linux-x86_64"},
      {"plain http package", platform(R"({"url":"http://x/p","signature":"s"})"),
       "manifest package address is not https"},
      {"no package address", platform(R"({"signature":"s"})"), "manifest package address is not https"},
      {"blank signature", platform(R"({"url":"https://x/p","signature":" \n"})"),
       "manifest package has no signature"},
      {"no size", platform(R"({"url":"https://x/p","signature":"s"})"), "manifest package has no size"},
      {"size zero", platform(R"({"url":"https://x/p","signature":"s","size":0})"),
       "manifest package has no size"},
      {"negative size", platform(R"({"url":"https://x/p","signature":"s","size":-5})"),
       "manifest package has no size"},
      {"size with a fraction", platform(R"({"url":"https://x/p","signature":"s","size":10.5})"),
       "manifest package has no size"},
      {"size as a text", platform(R"({"url":"https://x/p","signature":"s","size":"10"})"),
       "manifest package has no size"},
      {"size past the cap", platform(R"({"url":"https://x/p","signature":"s","size":268435457})"),
       "manifest package is larger than 268435456 bytes"},
      {"too large", std::string(MAX_MANIFEST_BYTES + 1, ' '), "manifest is too large"},
  };
  for (const auto& c : cases) {
    // ASSERT ends the whole test at the first manifest wrongly accepted, since reading error()
    // makes no sense on a success; the EXPECT below lets the remaining cases run.
    auto m = parse_update_manifest(c.text);
    ASSERT_FALSE(m.ok()) << c.name;
    EXPECT_EQ(m.error(), c.error) << c.name;
  }
}

TEST(UpdateManifest, OffersOnlyVersionsThatRankAboveOurs) {
  struct Case {
    const char* name;
    const char* offered;
    bool update;
  };
  // Each version is ranked against 1.38.0+1. Build metadata does not count, so 1.38.0+2 is equal
  // and not offered, while 1.38.0-rc.9 ranks below 1.38.0. A pre-release of a later patch,
  // 1.38.1-rc.1, still ranks above.
  std::vector<Case> cases = {
      {"next minor", "1.39.0", true},
      {"next patch", "1.38.1", true},
      {"numbers compare as numbers", "1.38.10", true},
      {"next major", "2.0.0", true},
      {"pre-release of a later version", "1.38.1-rc.1", true},
      {"the same version", "1.38.0", false},
      {"only the build metadata differs", "1.38.0+2", false},
      {"a pre-release of our version ranks below it", "1.38.0-rc.9", false},
      {"an older version is never a downgrade", "1.37.99", false},
  };
  for (const auto& c : cases) {
    UpdateManifest m;
    // Both fields are needed: the parsed version decides the ranking, and the text is what the
    // offered update reports as its version.
    m.version = version(c.offered);
    m.version_text = c.offered;
    auto u = offered_update(m, version("1.38.0+1"));
    EXPECT_EQ(u.has_value(), c.update) << c.name;
    if (!u) continue;
    EXPECT_EQ(u->version, c.offered) << c.name;
  }
}

TEST(UnpackPackage, LaysOutThePackagesTopFolderWithModesAndLinks) {
  TempDir tmp("unpack");
  auto entries = package_entries("quenmar-1.39.0", "1.39.0");
  // A hard link names its target from the root of the archive, top folder included. The symlink
  // below is relative to its own folder instead: bin/client with "../quen-mar" leads to quen-mar
  // at the top.
  entries.push_back(
      TarEntry::hardlink("quenmar-1.39.0/lib/libdemo-copy", "quenmar-1.39.0/lib/libdemo.so.1.2"));
  entries.push_back(TarEntry::symlink("quenmar-1.39.0/bin/client", "../quen-mar"));
  // Whatever the package says, nothing is installed setuid, setgid or
  // sticky, or writable by group or others.
  struct Mode {
    const char* name;
    int in_package;
    fs::perms installed;
  };
  // The installed mode is the packaged one without the setuid, setgid and sticky bits and without
  // 022: 04777 becomes 0755 and 0666 becomes 0644. Nothing is added, so 0700 stays as it is.
  const std::vector<Mode> modes = {
      {"setuid", 04777, fs::perms(0755)},  {"setgid", 02755, fs::perms(0755)},
      {"writable", 0666, fs::perms(0644)}, {"owner-only", 0700, fs::perms(0700)},
      {"sticky/", 01777, fs::perms(0755)},
  };
  for (const auto& m : modes) {
    std::string path = std::string("quenmar-1.39.0/") + m.name;
    // A trailing slash in the name asks for a folder. The sticky bit is tried on one because that
    // is where it has a meaning.
    auto entry = path.ends_with('/') ? TarEntry::dir(path) : TarEntry::file(path, "x");
    entry.mode = m.in_package;
    entries.push_back(entry);
  }
  write_tar_gz(tmp / "p.tar.gz", entries);
  // The staging folder is made by the caller before unpacking, here and in the other unpacking
  // tests.
  fs::create_directory(tmp / "staging");
  auto st = unpack_package(tmp / "p.tar.gz", tmp / "staging");
  ASSERT_TRUE(st.ok()) << st.error();
  fs::path s = tmp / "staging";
  for (const auto& m : modes) EXPECT_EQ(fs::status(s / m.name).permissions(), m.installed) << m.name;
  EXPECT_EQ(read_file(s / "VERSION"), "1.39.0");
  EXPECT_TRUE((fs::status(s / "quen-mar").permissions() & fs::perms::owner_exec) != fs::perms::none);
  EXPECT_EQ(fs::read_symlink(s / "lib" / "libdemo.so.1"), "libdemo.so.1.2");
  EXPECT_EQ(read_file(s / "lib" / "libdemo-copy"), "library 1.39.0");
  EXPECT_EQ(read_file(s / "bin" / "client"), read_file(s / "quen-mar"));
  // The package's top folder is stripped: quenmar-1.39.0/VERSION lands at staging/VERSION, not one
  // level deeper.
  EXPECT_FALSE(fs::exists(s / "quenmar-1.39.0"));
}

TEST(UnpackPackage, RefusesEntriesThatLeaveTheStagingFolder) {
  const std::string top = "quenmar-1.39.0/";
  // The process id keeps the name unique in the shared /tmp, so a file left there by another run
  // cannot be taken for an escape of this one.
  const std::string escape = "escaped-" + std::to_string(::getpid());
  struct Case {
    const char* name;
    std::vector<TarEntry> hostile;
    std::string error;
  };
  // With the top folder stripped, lib/up lies one level deep, so its target "../../" ends one
  // level above staging. "here/../" looks harmless as text, but "here" is a link to its own
  // folder, so following it and then going up leaves staging. A file written through a link is
  // refused even though that link stays inside.
  std::vector<Case> cases = {
      {"absolute path",
       {TarEntry::file("/tmp/" + escape, "x")},
       "package entry \"/tmp/" + escape + "\" leaves the staging folder"},
      {"dot-dot at the start", {TarEntry::file("../" + escape, "x")}, "leaves the staging folder"},
      {"dot-dot inside", {TarEntry::file(top + "lib/../../../" + escape, "x")}, "leaves the staging folder"},
      {"symlink to an absolute path",
       {TarEntry::symlink(top + "etc", "/etc")},
       "points outside the staging folder"},
      {"symlink climbing out",
       {TarEntry::symlink(top + "lib/up", "../../" + escape)},
       "points outside the staging folder"},
      {"symlink climbing out through another link",
       {TarEntry::symlink(top + "here", "."), TarEntry::symlink(top + "out", "here/../" + escape)},
       "points outside the staging folder"},
      {"file written through a symlink",
       {TarEntry::dir(top + "sub/"), TarEntry::symlink(top + "via", "sub"),
        TarEntry::file(top + "via/f", "x")},
       "cannot unpack"},
      {"hard link to an absolute path",
       {TarEntry::hardlink(top + "passwd", "/etc/passwd")},
       "points outside the staging folder"},
      {"hard link climbing out",
       {TarEntry::hardlink(top + "h", top + "../" + escape)},
       "points outside the staging folder"},
      {"a named pipe", {TarEntry::fifo(top + "pipe")}, "is not a file, folder or link"},
      {"a second top folder", {TarEntry::file("other/f", "x")}, "is outside the package's top folder"},
      {"a file beside the top folder",
       {TarEntry::file("README", "x")},
       "is outside the package's top folder"},
  };
  for (const auto& c : cases) {
    TempDir tmp("hostile");
    // The hostile entries follow a complete, valid package, so they are the sole reason for a
    // refusal.
    auto entries = package_entries("quenmar-1.39.0", "1.39.0");
    entries.insert(entries.end(), c.hostile.begin(), c.hostile.end());
    write_tar_gz(tmp / "p.tar.gz", entries);
    fs::create_directory(tmp / "staging");
    auto st = unpack_package(tmp / "p.tar.gz", tmp / "staging");
    ASSERT_FALSE(st.ok()) << c.name;
    // The messages also name the entry concerned, so only the part that gives the reason is looked
    // for.
    EXPECT_NE(st.error().find(c.error), std::string::npos) << c.name << ": " << st.error();
    // An entry that climbs one level out of staging would land here, beside it; the absolute path
    // would land in /tmp, which the next line covers.
    EXPECT_FALSE(fs::exists(tmp / escape)) << c.name;
    EXPECT_FALSE(fs::exists(fs::path("/tmp") / escape)) << c.name;
  }
}

TEST(UnpackPackage, RefusesPackagesThatAreNotAClient) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::string error;
  };
  // The last two packages each hold one of the two required programs and lack the other, so the
  // error must name the right one.
  std::vector<Case> cases = {
      {"not an archive", [](const fs::path& p) { write_file(p, "not gzip at all"); },
       "cannot read the package"},
      {"empty archive", [](const fs::path& p) { write_tar_gz(p, {}); }, "package is empty"},
      {"no client executable",
       [](const fs::path& p) { write_tar_gz(p, {TarEntry::file("q/quenmar", "#!/bin/sh\n", 0755)}); },
       "package has no quen-mar at its top"},
      {"no launcher", [](const fs::path& p) { write_tar_gz(p, {TarEntry::file("q/quen-mar", "x", 0755)}); },
       "package has no quenmar at its top"},
  };
  for (const auto& c : cases) {
    TempDir tmp("notclient");
    c.make(tmp / "p.tar.gz");
    fs::create_directory(tmp / "staging");
    auto st = unpack_package(tmp / "p.tar.gz", tmp / "staging");
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_NE(st.error().find(c.error), std::string::npos) << c.name << ": " << st.error();
  }
}

TEST(InstallPackage, ReplacesTheApplicationDirectoryWholeAtTheSamePath) {
  TempDir tmp("install");
  fs::path app = make_app_dir(tmp.path(), "1.38.0");
  // Read before the install, because afterwards the path holds a different folder that must have
  // been given the same mode.
  auto mode = fs::status(app).permissions();
  write_tar_gz(tmp / "p.tar.gz", package_entries("quenmar-1.39.0", "1.39.0"));
  fs::path package = tmp / "p.tar.gz";

  auto st = install_package(package, app, NEW);
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_EQ(read_file(app / "VERSION"), "1.39.0");
  EXPECT_FALSE(fs::exists(app / "lib" / "only-in-old"));
  EXPECT_EQ(fs::status(app).permissions(), mode);
  // No staging folder and no old version may stay beside the application. The package is still
  // there: install_package() leaves it to its caller.
  EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"p.tar.gz", "quenmar"}));
}

TEST(SwapIntoPlace, BothWaysLeaveTheNewVersionAtThePathAndNothingElse) {
  struct Case {
    const char* name;
    SwapMode mode;
  };
  // Both ways are asked for by name, so the two renames are tested even where the file system can
  // exchange two folders in one step.
  std::vector<Case> cases = {
      {"atomic exchange", SwapMode::ExchangeFirst},
      {"two renames", SwapMode::RenamesOnly},
  };
  for (const auto& c : cases) {
    TempDir tmp("swap");
    fs::path app = make_app_dir(tmp.path(), "1.38.0");
    fs::path staging = tmp / ".quenmar.staging-test";
    fs::create_directory(staging);
    // The staging folder holds no client and no launcher, and the swap takes it. Whether a package
    // is a client is settled earlier, when it is unpacked.
    write_file(staging / "VERSION", "1.39.0");
    auto st = swap_into_place(staging, app, NEW, c.mode);
    ASSERT_TRUE(st.ok()) << c.name << ": " << st.error();
    EXPECT_EQ(read_file(app / "VERSION"), "1.39.0") << c.name;
    EXPECT_FALSE(fs::exists(app / "lib")) << c.name;
    EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"quenmar"}) << c.name;
  }
}

// A client reads which version an application directory holds from the
// stamp in its executable, as this test program carries the build's own.
TEST(VersionStamp, IsReadFromTheExecutablesSection) {
  TempDir tmp("stamp");
  // The link is resolved first, so the file is opened under its real path.
  const fs::path self = fs::read_symlink("/proc/self/exe");
  write_file(tmp / "text", "#!/bin/sh\n");
  // The first 4096 bytes keep the ELF header intact, but an executable's section table normally
  // lies near its end. The header is therefore accepted and the failure comes from looking up the
  // section.
  write_file(tmp / "cut", read_file(self).substr(0, 4096));
  struct Case {
    const char* name;
    fs::path file;
    std::string stamp_or_error;  // the start of the error
  };
  const std::vector<Case> cases = {
      {"this build", self, "1.38.0+1"},
      {"a script", tmp / "text", (tmp / "text").string() + " is not a 64-bit ELF file"},
      {"a cut executable", tmp / "cut", (tmp / "cut").string() + " has no readable section"},
      {"no file", tmp / "absent", "cannot open " + (tmp / "absent").string()},
  };
  // One comparison serves successes and failures: the stamp when there is one, otherwise the
  // error, is matched from its start.
  for (const auto& c : cases) {
    auto stamp = read_version_stamp(c.file);
    EXPECT_TRUE((stamp.ok() ? *stamp : stamp.error()).starts_with(c.stamp_or_error))
        << c.name << ": " << (stamp.ok() ? *stamp : stamp.error());
  }
}

// Another client of the same directory may have installed a version of its
// own while this one downloaded: the swap installs only what ranks above
// the version there by then.
TEST(SwapIntoPlace, InstallsNothingOverAVersionThatRanksAtOrAboveTheIncomingOne) {
  struct Case {
    const char* name;
    const char* incoming;
    bool swapped;
  };
  // 1.38.0+7 has the higher build number but the same rank as 1.38.0+1, so it counts as already
  // installed.
  const std::vector<Case> cases = {
      {"an older version", "1.37.9", false},
      {"the same version with other build metadata", "1.38.0+7", false},
      {"a newer version", "1.39.0", true},
  };
  for (const auto& c : cases) {
    TempDir tmp("recheck");
    fs::path app = make_app_dir(tmp.path(), "1.38.0");
    // The installed client is a build of 1.38.0+1, as this test program.
    fs::remove(app / "quen-mar");
    // The link makes this test program the installed client. Its stamp reads 1.38.0+1 while the
    // VERSION file says 1.38.0, so the error expected below shows that the version is taken from
    // the executable and not from the file.
    fs::create_symlink(fs::read_symlink("/proc/self/exe"), app / "quen-mar");
    fs::path staging = tmp / ".quenmar.staging-test";
    fs::create_directory(staging);
    write_file(staging / "VERSION", c.incoming);
    // No mode is given, so this runs the swap the way it works by default.
    auto st = swap_into_place(staging, app, version(c.incoming));
    EXPECT_EQ(st.ok(), c.swapped) << c.name << ": " << (st.ok() ? "" : st.error());
    if (!c.swapped) {
      EXPECT_EQ(st.error(),
                std::string("the application directory already holds version 1.38.0+1, not older than ") +
                    c.incoming + "; nothing was installed");
    }
    EXPECT_EQ(read_file(app / "VERSION"), c.swapped ? c.incoming : "1.38.0") << c.name;
  }
}

TEST(InstallPackage, AFailedInstallLeavesTheOldVersionAndNoLeftovers) {
  TempDir tmp("failed");
  fs::path app = make_app_dir(tmp.path(), "1.38.0");
  auto entries = package_entries("quenmar-1.39.0", "1.39.0");
  // Comes last in the archive, so the valid entries before it may already be unpacked when the
  // install fails. The partly filled staging folder then has to go, which the list of names at the
  // end checks.
  entries.push_back(TarEntry::symlink("quenmar-1.39.0/evil", "/etc"));
  write_tar_gz(tmp / "p.tar.gz", entries);

  EXPECT_FALSE(install_package(tmp / "p.tar.gz", app, NEW).ok());
  EXPECT_EQ(read_file(app / "VERSION"), "1.38.0");
  EXPECT_TRUE(fs::exists(app / "lib" / "only-in-old"));
  EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"p.tar.gz", "quenmar"}));
}

TEST(InstallPackage, RefusesBeforeTouchingAnythingWhenItCannotInstall) {
  struct Case {
    const char* name;
    // Receives the temporary folder, prepares it and returns the path to install at, which need
    // not exist.
    std::function<fs::path(const fs::path&)> arrange;  // gives the application directory
    std::string error;
  };
  std::vector<Case> cases = {
      {"a development build without the launcher",
       [](const fs::path& root) {
         // The missing launcher is what marks a folder as not packaged; everything else in it is
         // as in a real one.
         fs::path app = make_app_dir(root, "1.38.0");
         fs::remove(app / "quenmar");
         return app;
       },
       "the client does not run from a packaged application directory"},
      {"a missing directory", [](const fs::path& root) { return root / "absent"; }, "is missing"},
  };
  // Permissions do not hold back the superuser, so the system-install case
  // only means something for an ordinary user.
  if (::geteuid() != 0) {
    cases.push_back({"a system install the user cannot write",
                     [](const fs::path& root) {
                       fs::create_directory(root / "opt");
                       fs::path app = make_app_dir(root / "opt", "1.38.0");
                       // Swapping renames entries in the parent folder, so the parent loses its
                       // write permission as well as the application directory. This has to come
                       // after make_app_dir(), which writes there. Read permission stays so that
                       // names_in() can still list the folder.
                       fs::permissions(root / "opt", fs::perms::owner_read | fs::perms::owner_exec);
                       fs::permissions(app, fs::perms::owner_read | fs::perms::owner_exec);
                       return app;
                     },
                     "is not writable"});
  }
  for (const auto& c : cases) {
    TempDir tmp("refuse");
    fs::path app = c.arrange(tmp.path());
    write_tar_gz(tmp / "p.tar.gz", package_entries("quenmar-1.39.0", "1.39.0"));
    // Taken after the package is written, because in most cases the package lies in the same
    // folder and would otherwise show up as a change.
    auto before = names_in(app.parent_path());
    auto st = install_package(tmp / "p.tar.gz", app, NEW);
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_NE(st.error().find(c.error), std::string::npos) << c.name << ": " << st.error();
    EXPECT_EQ(names_in(app.parent_path()), before) << c.name;
  }
}

namespace {

// Serves fixed bodies by address, in chunks of `chunk` bytes.
struct FakeHttps : HttpsClient {
  std::map<std::string, std::string> bodies;
  // Holds the addresses in the order asked for, failed requests included, so a test can tell
  // whether a download was tried at all.
  std::vector<std::string> requests;
  std::size_t chunk = 4096;

  // Answers are compared with the limit as a whole: a body of exactly max_bytes passes and one
  // byte more fails.
  Result<std::string> get_text(const std::string& url, std::size_t max_bytes) override {
    requests.push_back(url);
    auto it = bodies.find(url);
    if (it == bodies.end()) return err("HTTP status 404");
    if (it->second.size() > max_bytes) return err("answer is too large");
    return it->second;
  }
  Status download(const std::string& url, const fs::path& file, std::uint64_t max_bytes,
                  const ChunkCallback& on_chunk) override {
    requests.push_back(url);
    auto it = bodies.find(url);
    // Returns before the file is opened, so a missing body creates no file.
    if (it == bodies.end()) return err("HTTP status 404");
    std::ofstream out(file, std::ios::binary);
    for (std::size_t at = 0; at < it->second.size(); at += chunk) {
      std::size_t n = std::min(chunk, it->second.size() - at);
      // Checked before the chunk is written or reported, so the callback does not count past the
      // limit. With 10000 bytes, chunks of 4096 and a limit of 9999, two chunks pass (8192 bytes);
      // the third holds 1808, would reach 10000 and ends the download with an error, leaving the
      // partial file behind.
      if (at + n > max_bytes) return err("answer is larger than " + std::to_string(max_bytes) + " bytes");
      out.write(it->second.data() + at, static_cast<std::streamsize>(n));
      // The full body size goes with each chunk, as it would from a server that announces the
      // length.
      on_chunk(n, it->second.size());
    }
    return {};
  }
};

// The manifest's address. Its signature is served under the same address with ".minisig" added.
const std::string ENDPOINT = "https://updates.test/latest.json";
const std::string PACKAGE_URL = "https://updates.test/quenmar-1.39.0-linux-x86_64.tar.gz";

// A signed release 1.39.0 and an installed client 1.38.0+1.
class UpdateServiceTest : public ::testing::Test {
 protected:
  // Runs once before each test and again for every case in the tables below, so it has to start
  // from nothing: the old root folder goes and a new fake server replaces the changed one. Call
  // updater() after it, since an updater made earlier keeps the previous server. The keys are
  // members and stay the same.
  void SetUp() override {
    std::error_code ec;
    fs::remove_all(tmp_ / "root", ec);
    fs::create_directory(tmp_ / "root");
    app_ = make_app_dir(tmp_ / "root", "1.38.0");
    write_tar_gz(tmp_ / "package.tar.gz", package_entries("quenmar-1.39.0", "1.39.0"));
    package_ = read_file(tmp_ / "package.tar.gz");
    http_ = std::make_shared<FakeHttps>();
    http_->bodies[PACKAGE_URL] = package_;
    // The signature and size come from the very bytes that are served, so the release is genuine
    // until a case changes something.
    publish(manifest_json("1.39.0", PACKAGE_URL, key_.sign(tmp_ / "package.tar.gz"), package_.size()), key_);
  }

  // Puts a manifest and its signature by `signer` on the fake server.
  void publish(const std::string& manifest, const MinisignKey& signer) {
    // The signer works on a file, so the manifest goes to disk first. It may be the body already
    // being served, as when a case signs it again with another key; the assignment below then
    // leaves it unchanged.
    write_file(tmp_ / "latest.json", manifest);
    http_->bodies[ENDPOINT] = manifest;
    http_->bodies[ENDPOINT + ".minisig"] = signer.sign(tmp_ / "latest.json");
  }

  std::unique_ptr<Updater> updater() {
    // The server is shared with the updater, so bodies that a test changes later are seen by its
    // next request.
    UpdateSettings s{ENDPOINT, *minisign::parse_public_key(key_.pub_text()), version("1.38.0+1"), app_};
    return make_updater(s, http_);
  }

  // Declared before the keys because they are generated inside this folder, and members are
  // initialised in the order of declaration.
  TempDir tmp_{"service"};
  MinisignKey key_ = MinisignKey::make(tmp_.path(), "release");
  MinisignKey other_ = MinisignKey::make(tmp_.path(), "other");
  fs::path app_;
  std::string package_;
  std::shared_ptr<FakeHttps> http_;
};

}  // namespace

TEST_F(UpdateServiceTest, ChecksTheSignedManifest) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    // An empty value together with an empty error means that the check went well and found nothing
    // to install.
    std::optional<std::string> version;  // the update found
    std::string error;                   // empty: no error
  };
  // The cases capture the fixture by reference and run after SetUp(), so they change the current
  // server. Signing with another key and changing the manifest afterwards give different errors.
  // The text "{" is validly signed, so its error shows that a good signature does not replace
  // parsing.
  std::vector<Case> cases = {
      {"a newer release", [] {}, "1.39.0", ""},
      {"the same release", [&] { publish(manifest_json("1.38.0+5", PACKAGE_URL, "s"), key_); }, std::nullopt,
       ""},
      {"manifest signed with another key", [&] { publish(http_->bodies[ENDPOINT], other_); }, std::nullopt,
       "manifest signature: signature was made with another key"},
      {"manifest changed after signing",
       [&] { http_->bodies[ENDPOINT] = manifest_json("9.0.0", PACKAGE_URL, "s"); }, std::nullopt,
       "manifest signature: signature does not verify"},
      {"no manifest signature", [&] { http_->bodies.erase(ENDPOINT + ".minisig"); }, std::nullopt,
       "manifest signature request failed: HTTP status 404"},
      {"no manifest", [&] { http_->bodies.erase(ENDPOINT); }, std::nullopt,
       "manifest request failed: HTTP status 404"},
      {"a signed manifest that is not one", [&] { publish("{", key_); }, std::nullopt,
       "manifest is not a JSON object"},
  };
  for (const auto& c : cases) {
    SetUp();
    c.arrange();
    // The updater is a temporary that ends with this statement, so the result must not depend on
    // it.
    auto found = updater()->check();
    if (!c.error.empty()) {
      ASSERT_FALSE(found.ok()) << c.name;
      EXPECT_EQ(found.error(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(found.ok()) << c.name << ": " << found.error();
    ASSERT_EQ(found->has_value(), c.version.has_value()) << c.name;
    if (c.version) {
      EXPECT_EQ((*found)->version, *c.version) << c.name;
      EXPECT_EQ((*found)->url, PACKAGE_URL) << c.name;
      EXPECT_EQ((*found)->notes, "Faster trains.") << c.name;
    }
  }
}

TEST_F(UpdateServiceTest, InstallsOnlyAVerifiedPackage) {
  struct Case {
    const char* name;
    std::function<void(Update&)> arrange;
    std::string error;  // empty: installed
    // How often the callback for a finished download runs. It comes before the size and signature
    // checks, so a package with a bad signature still counts 1, while a download that breaks off
    // counts 0.
    int finished;
    bool downloaded;
  };
  // Error texts with a size are built once from the first package, while each case reads package_
  // when it runs, so rebuilding the package in SetUp() has to give the same length. The package
  // changed on the server keeps its length too: the size check passes and the signature has to
  // catch it. The development build is refused before its package is requested.
  std::vector<Case> cases = {
      {"a genuine package", [](Update&) {}, "", 1, true},
      {"signed with another key", [&](Update& u) { u.signature = other_.sign(tmp_ / "package.tar.gz"); },
       "package signature: signature was made with another key", 1, true},
      {"changed on the server",
       [&](Update&) { http_->bodies[PACKAGE_URL] = package_.substr(0, package_.size() - 1) + "x"; },
       "package signature: signature does not verify", 1, true},
      {"a garbled signature", [](Update& u) { u.signature = "untrusted comment: x\nnope\n"; },
       "package signature: signature is incomplete", 1, true},
      {"a legacy signature", [&](Update& u) { u.signature = key_.sign(tmp_ / "package.tar.gz", true); },
       "package signature: signature is not pre-hashed", 1, true},
      {"larger than the manifest says", [&](Update& u) { u.size = package_.size() - 1; },
       "package download failed: answer is larger than " + std::to_string(package_.size() - 1) + " bytes", 0,
       true},
      {"shorter than the manifest says", [&](Update& u) { u.size = package_.size() + 1; },
       "package size: " + std::to_string(package_.size()) + " bytes instead of the " +
           std::to_string(package_.size() + 1) + " that the manifest gives",
       1, true},
      {"not found", [&](Update&) { http_->bodies.erase(PACKAGE_URL); },
       "package download failed: HTTP status 404", 0, true},
      {"a development build", [&](Update&) { fs::remove(app_ / "quenmar"); },
       "the client does not run from a packaged application directory", 0, false},
  };
  for (const auto& c : cases) {
    SetUp();
    auto u = updater();
    auto found = u->check();
    ASSERT_TRUE(found.ok() && found->has_value()) << c.name;
    // A copy, so that a case can alter the size or signature after the check, as though the signed
    // manifest had said so.
    Update update = **found;
    c.arrange(update);
    auto before = names_in(tmp_ / "root");
    std::uint64_t received = 0;
    std::vector<std::optional<std::uint64_t>> totals;
    int finished = 0;
    auto st = u->download_and_install(
        update,
        [&](std::size_t n, std::optional<std::uint64_t> total) {
          received += n;
          totals.push_back(total);
        },
        [&] { ++finished; });
    EXPECT_EQ(st.ok() ? "" : st.error(), c.error) << c.name;
    EXPECT_EQ(finished, c.finished) << c.name;
    // The last request is for the package exactly when a download was tried; otherwise it is one
    // left from the check.
    EXPECT_EQ(http_->requests.back() == PACKAGE_URL, c.downloaded) << c.name;
    EXPECT_EQ(names_in(tmp_ / "root"), before) << c.name << ": no leftovers beside the application";
    if (c.error.empty()) {
      EXPECT_EQ(read_file(app_ / "VERSION"), "1.39.0") << c.name;
      EXPECT_EQ(received, package_.size()) << c.name;
      // The fake server announces the length, so each report must give the package's full size,
      // not what is left.
      for (auto& t : totals) EXPECT_EQ(t, package_.size()) << c.name;
    } else if (fs::exists(app_ / "VERSION")) {
      EXPECT_EQ(read_file(app_ / "VERSION"), "1.38.0") << c.name;
    }
  }
}

// What earlier updates left beside the application directory goes before
// the next check, unless a running client still holds it; nothing that is
// not the service's own is touched.
TEST_F(UpdateServiceTest, RemovesUnheldLeftoversBeforeTheCheck) {
  const fs::path root = tmp_ / "root";
  fs::create_directories(tmp_ / "elsewhere");
  // The target of the linked entry below. If the cleanup followed the link instead of leaving it
  // alone, this file would be lost.
  write_file(tmp_ / "elsewhere" / "keep", "x");
  struct Entry {
    const char* name;
    std::function<void(const fs::path&)> make;
    bool removed;
  };
  auto file = [](const fs::path& p) { write_file(p, "partial download"); };
  auto folder = [](const fs::path& p) {
    fs::create_directories(p / "quenmar" / "lib");
    write_file(p / "quenmar" / "lib" / "libx.so", "x");
  };
  // A leftover's name is a dot, the application directory's name, the kind and exactly six letters
  // or digits, and its type must fit the kind. ".quenmar.old-linked" has such a name, so being a
  // symlink is all that saves it.
  std::vector<Entry> entries = {
      {".quenmar.download-a1B2c3", file, true},
      {".quenmar.staging-Zz9yY8", folder, true},
      {".quenmar.old-000000", folder, true},
      {".quenmar.download-short", file, false},     // not six letters
      {".quenmar.staging-abcdef", file, false},     // a staging folder is a folder
      {".quenmar.download-abcdef", folder, false},  // and a download a file
      {".quenmar2.download-a1B2c3", file, false},   // another application directory's
      {"quenmar.old-a1B2c3", folder, false},        // not hidden: not ours
      {".quenmar.old-a1B2c3-x", folder, false},
      {".quenmar.old-linked", [&](const fs::path& p) { fs::create_directory_symlink(tmp_ / "elsewhere", p); },
       false},
  };
  for (const auto& e : entries) e.make(root / e.name);
  // Another client's download in progress: its file is held.
  auto held = claim_sibling(app_, LeftoverKind::Download);
  ASSERT_TRUE(held.ok()) << held.error();
  // Starts after the arranging, so that it holds just what the check logs.
  LogCapture logs;

  auto found = updater()->check();
  ASSERT_TRUE(found.ok()) << found.error();
  // Looks at the entry itself without following it, so a link counts as present whatever became of
  // its target.
  for (const auto& e : entries)
    EXPECT_EQ(!fs::exists(fs::symlink_status(root / e.name)), e.removed) << e.name;
  EXPECT_TRUE(fs::exists((*held)->path()));
  EXPECT_EQ(read_file(tmp_ / "elsewhere" / "keep"), "x");
  EXPECT_EQ(read_file(app_ / "VERSION"), "1.38.0");
  // Folders are listed in no fixed order, hence the sort. The whole list is compared, so an entry
  // removed in addition or logged twice would fail here.
  auto removed = logs.messages(log::Level::Info);
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{
                         "removed the update leftover " + (root / ".quenmar.download-a1B2c3").string(),
                         "removed the update leftover " + (root / ".quenmar.old-000000").string(),
                         "removed the update leftover " + (root / ".quenmar.staging-Zz9yY8").string()}));

  // Let go, the held download goes with its holder.
  fs::path held_path = (*held)->path();
  held->reset();
  EXPECT_FALSE(fs::exists(held_path));
}

TEST(SwapIntoPlace, AFailedSecondRenameSaysWhereTheOldVersionIs) {
  TempDir tmp("swapfail");
  fs::path app = make_app_dir(tmp.path(), "1.38.0");
  // The staging folder is gone by the time of the second rename.
  auto st = swap_into_place(tmp / ".quenmar.staging-gone00", app, NEW, SwapMode::RenamesOnly);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().find("; the previous version is back at " + app.string()), std::string::npos)
      << st.error();
  EXPECT_EQ(read_file(app / "VERSION"), "1.38.0");
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"quenmar"});
}

TEST(UpdateSettings, ComeFromTheBuiltInConfiguration) {
  TempDir tmp("settings");
  auto key = MinisignKey::make(tmp.path(), "k");
  struct Case {
    const char* name;
    nlohmann::json updater;
    std::string error;
  };
  // The built-in configuration holds the whole text of the public key file, encoded once more, and
  // not just the key line in it.
  const std::string pub_b64 = base64(key.pub_text());  // the built-in form
  // A braced list with one text becomes a JSON array. The empty list has to be written as
  // json::array(), since empty braces would not give one.
  std::vector<Case> cases = {
      {"endpoint and key", {{"endpoints", {"https://quenmar.net/l.json"}}, {"pubkey", pub_b64}}, ""},
      {"no endpoint", {{"endpoints", nlohmann::json::array()}, {"pubkey", pub_b64}}, "no update endpoint"},
      {"plain http endpoint",
       {{"endpoints", {"http://quenmar.net/l.json"}}, {"pubkey", pub_b64}},
       "update endpoint is not https"},
      {"a key that is no key",
       {{"endpoints", {"https://quenmar.net/l.json"}}, {"pubkey", "AAAA"}},
       "updater public key: public key is not base64"},
  };
  for (const auto& c : cases) {
    // A fresh context for each case, with only the updater's entry replaced, so nothing carries
    // over from one case to the next.
    auto ctx = *build_context();
    ctx.services["updater"] = c.updater;
    auto s = update_settings(ctx, tmp.path());
    EXPECT_EQ(s.ok() ? "" : s.error(), c.error) << c.name;
    if (s.ok()) {
      EXPECT_EQ(s->endpoint, "https://quenmar.net/l.json");
      // The configuration names no version: the running one comes from the build itself.
      EXPECT_EQ(s->current.to_string(), "1.38.0+1");
      EXPECT_EQ(s->key.key, minisign::parse_public_key(key.pub_text())->key);
    }
  }
}

namespace {

// libcurl against the local HTTPS server, whose CA is trusted only through
// SSL_CERT_FILE or SSL_CERT_DIR.
class CurlClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new TempDir("curl");
    fs::create_directory(*tmp_ / "root");
    write_file(*tmp_ / "root" / "small.txt", "a small answer");
    std::string big;
    // 300000 bytes, well beyond what libcurl hands over at once, so a download arrives in several
    // chunks and its progress can be tested.
    for (int i = 0; i < 300000; ++i) big += static_cast<char>('a' + i % 26);
    write_file(*tmp_ / "root" / "big.bin", big);
    server_ = new FakeUpdateServer(*tmp_ / "root", *tmp_ / "certs");
    // Set before libcurl is first set up in this process, which is when it
    // would open the key log.
    key_log_ = new ScopedEnv("SSLKEYLOGFILE", (*tmp_ / "keys.log").string());
  }
  static void TearDownTestSuite() {
    // The reverse of the order of creation: the server ends before the folder that it serves from.
    delete key_log_;
    delete server_;
    delete tmp_;
  }
  // No proxy and no CA settings from the machine running the tests.
  ScopedEnv no_cert_file_{"SSL_CERT_FILE", std::nullopt};
  ScopedEnv no_cert_dir_{"SSL_CERT_DIR", std::nullopt};
  // libcurl reads these names in lower and upper case, so both are cleared. As members they apply
  // before each test body starts, and a test sets its own values on top.
  ScopedEnv no_proxy_[6] = {{"https_proxy", std::nullopt}, {"HTTPS_PROXY", std::nullopt},
                            {"all_proxy", std::nullopt},   {"ALL_PROXY", std::nullopt},
                            {"no_proxy", std::nullopt},    {"NO_PROXY", std::nullopt}};

  // Created once for the suite, because the server and its certificates are shared by all of its
  // tests. Plain pointers let TearDownTestSuite() end them at a set moment rather than at program
  // exit.
  static TempDir* tmp_;
  static FakeUpdateServer* server_;
  static ScopedEnv* key_log_;
};
TempDir* CurlClientTest::tmp_ = nullptr;
FakeUpdateServer* CurlClientTest::server_ = nullptr;
ScopedEnv* CurlClientTest::key_log_ = nullptr;

}  // namespace

TEST_F(CurlClientTest, FetchesOnlyOverVerifiedHttps) {
  const std::string port = std::to_string(server_->port());
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::string>> env;
    std::string url;
    std::size_t max_bytes;
    std::string error;  // a part of the error; empty: the small answer
  };
  const std::string ca = server_->ca_file().string();
  // A limit of 1000 bytes leaves room for the 14 bytes of small.txt and is far too small for
  // big.bin. Port 9 stands for a proxy that does not answer: an error naming it proves that the
  // proxy was used, and the last case succeeds with the same proxy because the host is exempt.
  std::vector<Case> cases = {
      {"CA from SSL_CERT_FILE", {{"SSL_CERT_FILE", ca}}, server_->url("small.txt"), 1000, ""},
      {"CA from SSL_CERT_DIR",
       {{"SSL_CERT_DIR", server_->ca_dir().string()}},
       server_->url("small.txt"),
       1000,
       ""},
      {"host name checked against the certificate",
       {{"SSL_CERT_FILE", ca}},
       "https://localhost:" + port + "/small.txt",
       1000,
       ""},
      {"an unknown CA is refused", {}, server_->url("small.txt"), 1000, "certificate"},
      {"plain http is refused",
       {{"SSL_CERT_FILE", ca}},
       "http://127.0.0.1:" + port + "/small.txt",
       1000,
       "http"},
      {"a redirect within https is followed",
       {{"SSL_CERT_FILE", ca}},
       server_->url("redirect-https/small.txt"),
       1000,
       ""},
      {"a redirect to http is refused",
       {{"SSL_CERT_FILE", ca}},
       server_->url("redirect-http/small.txt"),
       1000,
       "http"},
      {"an error status fails", {{"SSL_CERT_FILE", ca}}, server_->url("absent.txt"), 1000, "404"},
      {"a larger answer than allowed",
       {{"SSL_CERT_FILE", ca}},
       server_->url("big.bin"),
       1000,
       "answer is larger than 1000 bytes"},
      {"a larger answer without a length",
       {{"SSL_CERT_FILE", ca}},
       server_->url("no-length/big.bin"),
       1000,
       "answer is larger than 1000 bytes"},
      {"proxy from HTTPS_PROXY",
       {{"SSL_CERT_FILE", ca}, {"HTTPS_PROXY", "http://127.0.0.1:9"}},
       server_->url("small.txt"),
       1000,
       "port 9"},
      {"proxy from all_proxy",
       {{"SSL_CERT_FILE", ca}, {"all_proxy", "http://127.0.0.1:9"}},
       server_->url("small.txt"),
       1000,
       "port 9"},
      {"NO_PROXY passes the proxy by",
       {{"SSL_CERT_FILE", ca}, {"https_proxy", "http://127.0.0.1:9"}, {"NO_PROXY", "127.0.0.1"}},
       server_->url("small.txt"),
       1000,
       ""},
  };
  // One client serves all the cases although the environment changes between them, so CA and proxy
  // settings have to be read for each request and not when the client is made.
  auto client = load_https_client(QUENMAR_HTTPS_MODULE, "quen-mar-updater/test");
  for (const auto& c : cases) {
    // Keeps the settings in force until the end of this pass, past the request; declared inside
    // the loop so that the next case starts without them.
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (auto& [name, value] : c.env) env.push_back(std::make_unique<ScopedEnv>(name, value));
    auto body = client->get_text(c.url, c.max_bytes);
    if (c.error.empty()) {
      ASSERT_TRUE(body.ok()) << c.name << ": " << body.error();
      EXPECT_EQ(*body, "a small answer") << c.name;
    } else {
      ASSERT_FALSE(body.ok()) << c.name;
      // The error is put in lower case before the search, so the expected parts in the table have
      // to be written in lower case.
      EXPECT_NE(ascii_lower(body.error()).find(c.error), std::string::npos) << c.name << ": " << body.error();
    }
  }
}

TEST_F(CurlClientTest, DownloadsReportEachChunkWithTheAnnouncedTotal) {
  ScopedEnv ca("SSL_CERT_FILE", server_->ca_file().string());
  const std::string big = read_file(*tmp_ / "root" / "big.bin");
  struct Case {
    const char* name;
    std::string path;
    std::optional<std::uint64_t> total;
  };
  // Without an announced length the callback gets no total, which must differ from a total of
  // zero.
  std::vector<Case> cases = {
      {"with a length", "big.bin", big.size()},
      {"without a length", "no-length/big.bin", std::nullopt},
  };
  auto client = load_https_client(QUENMAR_HTTPS_MODULE, "quen-mar-updater/test");
  for (const auto& c : cases) {
    // Both cases write to the same file, so the second download also has to replace the content of
    // the first.
    fs::path out = *tmp_ / "download";
    std::uint64_t received = 0;
    std::vector<std::optional<std::uint64_t>> totals;
    // The limit equals the size of the body, so a download that just reaches its limit must
    // succeed.
    auto st = client->download(server_->url(c.path), out, big.size(),
                               [&](std::size_t n, std::optional<std::uint64_t> t) {
                                 received += n;
                                 totals.push_back(t);
                               });
    ASSERT_TRUE(st.ok()) << c.name << ": " << st.error();
    EXPECT_EQ(read_file(out), big) << c.name;
    EXPECT_EQ(received, big.size()) << c.name;
    // Guards the test itself: with a single chunk, the checks on progress would prove little.
    EXPECT_GT(totals.size(), 1u) << c.name;
    for (auto& t : totals) EXPECT_EQ(t, c.total) << c.name;
  }
  auto missing =
      client->download(server_->url("absent.bin"), *tmp_ / "download", big.size(), [](auto, auto) {});
  EXPECT_FALSE(missing.ok());
}

TEST_F(CurlClientTest, DownloadsStopPastTheirLimit) {
  ScopedEnv ca("SSL_CERT_FILE", server_->ca_file().string());
  // One byte less than the body, 299999 against 300000, so the download fails at the very last
  // step if the length is not known in advance.
  const std::uint64_t limit = read_file(*tmp_ / "root" / "big.bin").size() - 1;
  struct Case {
    const char* name;
    std::string path;
    bool any_chunk;  // an announced length stops the transfer before its body
  };
  std::vector<Case> cases = {
      {"with a length", "big.bin", false},
      {"without a length", "no-length/big.bin", true},
  };
  auto client = load_https_client(QUENMAR_HTTPS_MODULE, "quen-mar-updater/test");
  for (const auto& c : cases) {
    std::uint64_t received = 0;
    auto st = client->download(server_->url(c.path), *tmp_ / "download", limit,
                               [&](std::size_t n, std::optional<std::uint64_t>) { received += n; });
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error(), "answer is larger than " + std::to_string(limit) + " bytes") << c.name;
    // The chunk that would pass the limit must not be reported, so the count stays at or below it.
    EXPECT_LE(received, limit) << c.name;
    EXPECT_EQ(received > 0, c.any_chunk) << c.name;
  }
}

// The suite's requests ran with SSLKEYLOGFILE set from its start.
TEST_F(CurlClientTest, WritesNoTlsKeyLog) {
  ScopedEnv ca("SSL_CERT_FILE", server_->ca_file().string());
  // Collects the addresses of the entries and not their text, so the comparison sees more than
  // changed values: an entry taken out and put back would normally return at another position.
  auto entries = [] {
    std::vector<const char*> all;
    for (char** e = environ; *e; ++e) all.push_back(*e);
    return all;
  };
  const auto before = entries();
  // The module is set up on a thread other than the main one, as the update
  // step does, while other threads may read the environment.
  Result<std::string> fetched = err("not run");
  // The client lives and ends within this one statement, so the module is both loaded and dropped
  // on that thread. join() comes before the result is read, so no lock is needed.
  std::thread([&] {
    fetched = load_https_client(QUENMAR_HTTPS_MODULE, "quen-mar-updater/test")
                  ->get_text(server_->url("small.txt"), 1000);
  }).join();
  ASSERT_TRUE(fetched.ok()) << fetched.error();
  // The path is the one set for the whole suite, so a key log written by an earlier test would be
  // found here too.
  EXPECT_FALSE(fs::exists(*tmp_ / "keys.log"));
  // The environment is the player's: not one entry was taken out or put
  // back, even for a moment.
  EXPECT_EQ(entries(), before);
  // The variable still has its value, so the missing file cannot be explained by someone having
  // removed the setting.
  EXPECT_EQ(env_var("SSLKEYLOGFILE"), (*tmp_ / "keys.log").string());
}

// The module is loaded for requests and unloaded with the client, and
// libcurl with it; a module that cannot be loaded fails every request.
TEST_F(CurlClientTest, TheModuleIsLoadedForRequestsAndUnloadedAfter) {
  ScopedEnv ca("SSL_CERT_FILE", server_->ca_file().string());
  // The kernel lists every file mapped into the process there, so a library's name appears only
  // while it is loaded.
  auto mapped = [](const std::string& name) {
    return read_file("/proc/self/maps").find(name) != std::string::npos;
  };
  // If the test program were linked with libcurl, it would stay mapped and the checks at the end
  // of each pass could not succeed. A client left alive by an earlier test would have the same
  // effect.
  ASSERT_FALSE(mapped("libcurl")) << "the test links libcurl itself";
  struct Case {
    const char* name;
    fs::path module;
    std::string error;  // a part of each request's error; empty: the small answer
  };
  std::vector<Case> cases = {
      {"the built module", QUENMAR_HTTPS_MODULE, ""},
      {"no module there", *tmp_ / "absent" / "quen-mar-https.so", "cannot load the https module"},
      {"a file that is no module", *tmp_ / "root" / "small.txt", "cannot load the https module"},
  };
  for (const auto& c : cases) {
    // Gives a client even when the path leads to no module; the failure shows up in the requests,
    // and in each of them, not just the first.
    auto client = load_https_client(c.module, "quen-mar-updater/test");
    EXPECT_FALSE(mapped("quen-mar-https")) << c.name << ": loaded before the first request";
    auto body = client->get_text(server_->url("small.txt"), 1000);
    auto download = client->download(server_->url("small.txt"), *tmp_ / "download", 1000, [](auto, auto) {});
    if (c.error.empty()) {
      ASSERT_TRUE(body.ok()) << c.name << ": " << body.error();
      EXPECT_EQ(*body, "a small answer") << c.name;
      EXPECT_TRUE(download.ok()) << c.name << ": " << download.error();
      EXPECT_TRUE(mapped("libcurl")) << c.name;
    } else {
      ASSERT_FALSE(body.ok()) << c.name;
      EXPECT_NE(ascii_lower(body.error()).find(c.error), std::string::npos) << c.name << ": " << body.error();
      ASSERT_FALSE(download.ok()) << c.name;
      EXPECT_NE(ascii_lower(download.error()).find(c.error), std::string::npos) << c.name;
    }
    // The module must go with its client. The two results are destroyed later, at the end of the
    // pass, so they must not hold anything that needs the module's code.
    client.reset();
    EXPECT_FALSE(mapped("quen-mar-https")) << c.name << ": still loaded";
    EXPECT_FALSE(mapped("libcurl")) << c.name << ": libcurl still loaded";
  }
}

// scripts/release signs a package and writes a manifest that the update
// service takes as it is.
TEST(ReleaseScript, WritesASignedManifestThatTheServiceInstallsFrom) {
  TempDir tmp("release");
  auto key = MinisignKey::make(tmp.path(), "release");
  // The script is expected to join the base URL and this file name into the package address; the
  // fake server below offers the package under exactly that address.
  const std::string file = "quenmar-1.39.0-linux-x86_64.tar.gz";
  write_tar_gz(tmp / file, package_entries("quenmar-1.39.0", "1.39.0"));
  const std::string script = std::string(QUENMAR_SOURCE_DIR) + "/scripts/release";
  // Single quotes protect the notes from the shell, so their double quotes reach the script. They
  // must then be escaped in the JSON, or the manifest would not parse; the notes are compared
  // again after the check.
  const std::string args = " " + (tmp / file).string() +
                           " --base-url https://updates.test/v1.39.0 --notes 'Faster \"trains\".' --out " +
                           (tmp / "out").string() + " --pubkey " + key.pub.string();
  // Takes out a signing key that the tester's own environment may hold, as the run would otherwise
  // succeed.
  EXPECT_FALSE(run_quietly("env -u QUENMAR_SIGNING_KEY " + script + args)) << "no key, no release";
  // The variable names the file with the secret key, and the public key passed in the arguments
  // belongs to the same pair.
  ASSERT_TRUE(run_quietly("QUENMAR_SIGNING_KEY=" + key.sec.string() + " " + script + args));

  auto http = std::make_shared<FakeHttps>();
  http->bodies[ENDPOINT] = read_file(tmp / "out" / "latest.json");
  http->bodies[ENDPOINT + ".minisig"] = read_file(tmp / "out" / "latest.json.minisig");
  http->bodies["https://updates.test/v1.39.0/" + file] = read_file(tmp / file);
  fs::create_directory(tmp / "root");
  fs::path app = make_app_dir(tmp / "root", "1.38.0");
  auto updater =
      make_updater({ENDPOINT, *minisign::parse_public_key(key.pub_text()), version("1.38.0+1"), app}, http);

  auto found = updater->check();
  ASSERT_TRUE(found.ok()) << found.error();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->version, "1.39.0");
  EXPECT_EQ((*found)->notes, "Faster \"trains\".");
  auto st = updater->download_and_install(
      **found, [](auto, auto) {}, [] {});
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_EQ(read_file(app / "VERSION"), "1.39.0");
}

TEST(ApplicationDir, IsTheExecutablesFolderAndARestartPrefersItsLauncher) {
  fs::path exe = fs::read_symlink("/proc/self/exe");
  auto dir = application_dir();
  ASSERT_TRUE(dir.ok()) << dir.error();
  EXPECT_EQ(*dir, exe.parent_path());
  // Holds as long as no file named quenmar lies beside the test program, so one left from an
  // earlier run would break it.
  EXPECT_EQ(*restart_program(), exe);
  fs::path launcher = exe.parent_path() / "quenmar";
  write_file(launcher, "#!/bin/sh\n");
  // The answer is kept and the launcher removed before anything is compared, so a failure cannot
  // leave it in the build folder, where it would change the next run.
  auto with_launcher = restart_program();
  fs::remove(launcher);
  EXPECT_EQ(*with_launcher, launcher);
}
