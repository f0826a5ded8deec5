// doc_check on small trees: what it finds in each, line by line, and its status.
#include "sandbox.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <utility>
#include <vector>

namespace {

// Runs the doc_check program on small trees written to disk and compares its whole output and exit
// status with what each case expects. A TreeCase holds the files of one tree and the expected
// result; the parameterized test writes them below the sandbox's "tree" directory, passes that
// directory as ROOT and checks stdout, stderr and status. A separate test covers a tree with no
// Markdown in it, where the message goes to stderr instead.
struct TreeCase {
    const char *name;
    std::vector<std::pair<std::string, std::string>> files; // below the tree's root
    std::string out;
    int status;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in TreeCase's namespace;
// without it a failure would show the struct as raw bytes.
void PrintTo(const TreeCase &c, std::ostream *os) {
    *os << c.name;
}

// The three Top headings give top, top-1 and top-2. In the Température heading the dash and the
// degree sign are dropped but the blanks on both sides of the dash stay, hence the double hyphen
// in température--c.
const char *const PAGE = "# Top\n\n## Card wear, and keeping it at zero\n\n"
                         "## On a real kernel: the kernel stage\n\n## `ezortd_daemon`\n\n"
                         "## Température — °C\n\n## Top\n\n## Top\n";

const TreeCase CASES[] = {
    {"links to files, directories and headings' anchors",
     {{"README.md", "[a](docs/a.md) [b](docs/a.md#top-2) [d](docs/) [s](docs/a%20b.md)\n"
                    "![i](docs/i.png) [here](#top) [c](README.md)\n\n# Top\n"},
      {"docs/a.md", std::string(PAGE) + "\n[up](../README.md#top)\n"
                                        "[w](#card-wear-and-keeping-it-at-zero) "
                                        "[k](#on-a-real-kernel-the-kernel-stage) "
                                        "[e](#ezortd_daemon) [t](#température--c) [t1](#top-1)\n"},
      {"docs/a b.md", "x\n"},
      {"docs/i.png", ""}},
     "",
     0},
    {"links elsewhere are left alone",
     {{"a.md", "[w](https://example.org/x.md#y) [m](mailto:a@b) [h](//host/x) <http://x/y>\n"}},
     "",
     0},
    {"links that lead nowhere",
     {{"a.md", "# Top\n\n[f](nosuch.md)\n[i](img/x.png)\n[h](#nosuch)\n[o](../outside.md)\n"
               "[d](b.md#nosuch)\n[t](#Top)\n"},
      {"b.md", "# B\n"}},
     "a.md:3: link to nosuch.md: no such file\n"
     "a.md:4: link to img/x.png: no such file\n"
     "a.md:5: link to #nosuch: no heading gives that anchor\n"
     "a.md:6: link to ../outside.md: leads out of the tree\n"
     "a.md:7: link to b.md#nosuch: no heading gives that anchor\n"
     "a.md:8: link to #Top: no heading gives that anchor\n",
     1},
    {"text after a closing fence keeps the block open to the end",
     {{"README.md", "[r](#reference)\n\n```sh\nx\n``` `scripts/test`\ntakes a minute\n\n"
                    "## Reference\n"}},
     "README.md:1: link to #reference: no heading gives that anchor\n"
     "README.md:5: text after a closing fence: CommonMark reads the line as code, and the block "
     "opened on line 3 goes on\n"
     "README.md:3: the fenced block opened here is never closed: it runs to line 8\n",
     1},
    {"text after a closing fence, and a later fence closes the block",
     {{"a.md", "~~~\nx\n~~~ y\n\nmore\n\n~~~sh\nz\n~~~\n"}},
     "a.md:3: text after a closing fence: CommonMark reads the line as code, and the block "
     "opened on line 1 goes on\n"
     "a.md:7: text after a closing fence: CommonMark reads the line as code, and the block "
     "opened on line 1 goes on\n",
     1},
    {"a fence that runs to the end, in a list item and in a quote",
     {{"a.md", "- item\n\n  ```\n  x\n\n> ```\n> y\n\n```\nz\n"}},
     "a.md:3: the fenced block opened here is never closed: it runs to line 5\n"
     "a.md:6: the fenced block opened here is never closed: it runs to line 7\n"
     "a.md:9: the fenced block opened here is never closed: it runs to line 10\n",
     1},
    {"closed fences of every kind, holding other fences",
     {{"a.md", "````md\n```sh\nx\n```\n````\n\n~~~\n``` y\n~~~\n\n  ```\n  z\n  ```  \n\n"
               "- i\n\n  ```sh\n  w\n  ```\n\n> ```\n> q\n> ```\n\n    ``` indented\n"}},
     "",
     0},
    {"build trees, hidden directories and those ignored at the root are not the tree's",
     {{"a.md", "x\n"},
      {".gitignore", "/out/\n/cache\n*.log\n/x*/\nsub/\n"},
      {"out/a.md", "[x](nosuch.md)\n"},
      {"cache/rootfs/usr/share/doc/a/README.md", "[x](nosuch.md)\n"},
      {"sub/a.md", "[x](nosuch.md)\n"},
      {"docs/out/a.md", "[x](nosuch.md)\n"},
      {"build/default/CMakeCache.txt", ""},
      {"build/default/b.md", "[x](nosuch.md)\n"},
      {".git/c.md", "[x](nosuch.md)\n"}},
     "docs/out/a.md:1: link to nosuch.md: no such file\n"
     "sub/a.md:1: link to nosuch.md: no such file\n",
     1},
};

class Check : public ::testing::TestWithParam<TreeCase> {};

TEST_P(Check, ReportsEachFaultAtItsLine) {
    const TreeCase &c = GetParam();
    Sandbox sandbox;
    for (const auto &[name, content] : c.files) {
        std::filesystem::path path = sandbox.path("tree/" + name);
        // Names may hold several directories, as cache/rootfs/usr/share/doc/a/README.md does, so
        // these are made before the file is written.
        std::filesystem::create_directories(path.parent_path());
        sandbox.write("tree/" + name, content);
    }
    Launch launch{DOC_CHECK, {sandbox.path("tree")}};
    launch.simulated = false;
    launch.native = true;
    Result result = sandbox.run(launch);
    // Reports name documents relative to ROOT, so the expected text needs no sandbox path.
    EXPECT_EQ(result.out, c.out);
    // Usage, locale and directory errors go to stderr with status 2, so they cannot pass for
    // faults found in the documents.
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, c.status);
}

// No name generator is given, so the tests are numbered by position in CASES, and a case put in
// the middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Trees, Check, ::testing::ValuesIn(CASES));

TEST(CheckOf, ATreeWithoutMarkdownFails) {
    Sandbox sandbox;
    // The root has to exist: a missing one makes the directory walk throw, which ends in status 2
    // rather than 1.
    std::filesystem::create_directories(sandbox.path("tree"));
    Launch launch{DOC_CHECK, {sandbox.path("tree")}};
    launch.simulated = false;
    launch.native = true;
    Result result = sandbox.run(launch);
    EXPECT_EQ(result.out, "");
    // The message repeats the ROOT argument exactly as it was passed.
    EXPECT_EQ(result.err, "doc_check: no Markdown document under " + sandbox.path("tree") + "\n");
    EXPECT_EQ(result.status, 1);
}

} // namespace
