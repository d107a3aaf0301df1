// Replacing an old file where the run writes: when a new file takes its name
// and when the old one is emptied where it is, and what a user sees of each.
#include "io/replacement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>

#include "io/file_writer.h"
#include "support.h"

using stm2bmp::file_writer;
using stm2bmp::in_place;
using stm2bmp::kept_in_place;
using stm2bmp::old_file;

namespace {

struct stat status_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// The run's open, write and close of `path`.
void write_through(const std::string& path, const test::bytes& content) {
  file_writer out(path, "open failed");
  out.write(content.data(), content.size());
  out.close();
}

std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& [name, content] : test::snapshot(dir)) names.insert(name);
  return names;
}

// The umask of the process, until the end of the scope.
class umask_of {
 public:
  explicit umask_of(mode_t mask) : old_(::umask(mask)) {}
  ~umask_of() { ::umask(old_); }
  umask_of(const umask_of&) = delete;
  umask_of& operator=(const umask_of&) = delete;

 private:
  mode_t old_;
};

}  // namespace

TEST(replacement, what_a_new_file_could_not_keep_is_written_in_place) {
  const auto with = [](auto change) {
    old_file f;
    f.size = 1000;
    change(f);
    return f;
  };
  const struct {
    const char* what;
    old_file file;
    in_place want;
  } cases[] = {
      {"one name, room unknown", with([](old_file&) {}), in_place::no},
      {"twice its size free", with([](old_file& f) { f.room = 2000; }), in_place::no},
      {"a private file", with([](old_file& f) { f.mode = 0100600; }), in_place::no},
      {"a second name", with([](old_file& f) { f.links = 2; }), in_place::hard_links},
      {"set-user-ID", with([](old_file& f) { f.mode = 0104755; }), in_place::special_bits},
      {"set-group-ID", with([](old_file& f) { f.mode = 0102644; }), in_place::special_bits},
      {"sticky", with([](old_file& f) { f.mode = 0101644; }), in_place::special_bits},
      {"extended attributes", with([](old_file& f) { f.attributes = true; }), in_place::attributes},
      {"a folder that gives new files an access list", with([](old_file& f) { f.folder_list = true; }),
       in_place::folder_list},
      {"less than twice its size free", with([](old_file& f) { f.room = 1999; }), in_place::no_room},
      {"no room at all", with([](old_file& f) { f.room = 0; }), in_place::no_room},
      {"a second name and attributes", with([](old_file& f) {
         f.links = 3;
         f.attributes = true;
       }),
       in_place::hard_links},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(kept_in_place(c.file), c.want);
  }
}

// A new file takes the name with the old one's permissions, owner and group,
// whatever the umask; a program that had the old file open reads the old
// bytes to the end; nothing else is left in the folder.
TEST(replacement, a_new_file_takes_the_name_with_the_old_ones_mode_and_owner) {
  const bool root = ::geteuid() == 0;
  const umask_of mask(077);
  for (const mode_t mode : {0644, 0600, 0640, 0604, 0666, 0660}) {
    SCOPED_TRACE(testing::Message() << std::oct << mode);
    test::scratch_dir dir;
    const std::string path = dir / "stm1f.bmp";
    const test::bytes old(10000, 0xEE), now = test::counting_bytes(7000);
    test::write_file(path, old);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    // Root may give the file to anyone: another user's file keeps its owner.
    if (root) {
      ASSERT_EQ(::chown(path.c_str(), 1234, 4321), 0);
    }
    const struct stat before = status_of(path);
    const int viewer = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(viewer, 0);

    write_through(path, now);

    const struct stat after = status_of(path);
    EXPECT_NE(after.st_ino, before.st_ino) << "a new file";
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(after.st_nlink, 1u);
    EXPECT_EQ(test::read_file(path), now);
    test::bytes seen(old.size() + 1);
    EXPECT_EQ(::pread(viewer, seen.data(), seen.size(), 0), static_cast<ssize_t>(old.size()));
    seen.resize(old.size());
    EXPECT_TRUE(seen == old) << "the old file, as a viewer holds it";
    ::close(viewer);
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"stm1f.bmp"});
  }
}

// What a new file could not be to a user: the old file itself is emptied
// and written, and keeps what it has.
TEST(replacement, a_file_a_new_one_could_not_stand_for_is_written_where_it_is) {
  const test::bytes old(10000, 0xEE), now = test::counting_bytes(7000);
  const struct {
    const char* what;
    std::function<void(const std::string& path)> make;
    std::function<void(const std::string& path)> check;
  } cases[] = {
      {"a second name",
       [](const std::string& path) { ASSERT_EQ(::link(path.c_str(), (path + ".also").c_str()), 0); },
       [&](const std::string& path) {
         EXPECT_EQ(status_of(path + ".also").st_ino, status_of(path).st_ino);
         EXPECT_EQ(test::read_file(path + ".also"), now) << "the picture under its other name is the new one too";
       }},
      {"an extended attribute",
       [](const std::string& path) {
         ASSERT_EQ(::setxattr(path.c_str(), "user.comment", "tip changed", 11, 0), 0)
             << "the test folder's file system takes no extended attributes (set TMPDIR elsewhere)";
       },
       [](const std::string& path) {
         char value[32] = {};
         EXPECT_EQ(::getxattr(path.c_str(), "user.comment", value, sizeof value), 11);
         EXPECT_STREQ(value, "tip changed");
       }},
      {"a folder whose new files get an access list",
       [](const std::string& path) {
         // user::rwx group::r-x other::r-x, as setfacl -d writes it: a version, then tag, permissions, id.
         const unsigned char list[] = {2, 0, 0, 0, 1, 0, 7, 0, 0xFF, 0xFF, 0xFF, 0xFF, 4, 0, 5, 0, 0xFF, 0xFF, 0xFF, 0xFF,
                                       0x20, 0, 5, 0, 0xFF, 0xFF, 0xFF, 0xFF};
         const std::string folder = path.substr(0, path.rfind('/'));
         ASSERT_EQ(::setxattr(folder.c_str(), "system.posix_acl_default", list, sizeof list, 0), 0)
             << "the test folder's file system takes no access lists (set TMPDIR elsewhere)";
       },
       {}},
      {"the set-group-ID bit", [](const std::string& path) { ASSERT_EQ(::chmod(path.c_str(), 02664), 0); },
       [](const std::string& path) { EXPECT_EQ(status_of(path).st_mode & 02000, 02000u); }},
      {"nothing in it", [](const std::string& path) { ASSERT_EQ(::truncate(path.c_str(), 0), 0); }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::scratch_dir dir;
    const std::string path = dir / "stm1f.bmp";
    test::write_file(path, old);
    c.make(path);
    const ino_t before = status_of(path).st_ino;
    write_through(path, now);
    EXPECT_EQ(status_of(path).st_ino, before) << "the same file";
    EXPECT_EQ(test::read_file(path), now);
    if (c.check) c.check(path);
  }
}
