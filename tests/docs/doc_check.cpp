// Reads every Markdown document under a directory as a CommonMark renderer does (libcmark, the
// reference implementation) and reports what a reader of the rendered page would trip over:
// a fenced block that is never closed, or whose closing fence has text after it (CommonMark
// reads that line as code, and the rest of the page with it), and a relative link or anchor
// that leads nowhere in the tree. Anchors are made from headings as GitHub makes them.
//   doc_check ROOT     prints FILE:LINE: what, for each fault; status 1 if there is one
#include <cmark.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <clocale>
#include <cstdio>
#include <cwchar>
#include <cwctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Document {
    std::string text;
    std::vector<std::string> lines;
};

Document load(const fs::path &path) {
    Document document;
    std::ifstream file(path, std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    document.text = content.str();
    std::stringstream lines(document.text);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        document.lines.push_back(line);
    }
    return document;
}

cmark_node *parse(const Document &document) {
    return cmark_parse_document(document.text.data(), document.text.size(), CMARK_OPT_DEFAULT);
}

// Calls `visit` for every node of the tree, in document order.
template <typename Visit> void walk(cmark_node *root, Visit visit) {
    cmark_iter *iter = cmark_iter_new(root);
    for (cmark_event_type event; (event = cmark_iter_next(iter)) != CMARK_EVENT_DONE;)
        if (event == CMARK_EVENT_ENTER)
            visit(cmark_iter_get_node(iter));
    cmark_iter_free(iter);
}

std::string line(const Document &document, int number) {
    if (number < 1 || static_cast<size_t>(number) > document.lines.size())
        return {};
    return document.lines[static_cast<size_t>(number) - 1];
}

struct Fence {
    char mark = 0;
    size_t length = 0;
    size_t end = 0; // where the fence's run of marks ends in the line
};

// The run of ` or ~ (three or more) that `text` starts with at `at`, after up to three blanks.
Fence fenceAt(const std::string &text, size_t at) {
    Fence fence;
    for (int blanks = 0; at < text.size() && text[at] == ' ' && blanks < 3; ++blanks)
        ++at;
    if (at >= text.size() || (text[at] != '`' && text[at] != '~'))
        return fence;
    size_t end = text.find_first_not_of(text[at], at);
    end = end == std::string::npos ? text.size() : end;
    if (end - at >= 3)
        fence = {text[at], end - at, end};
    return fence;
}

// A line inside a block quote or list item starts with its container's marks and blanks.
size_t contentStart(const std::string &text) {
    size_t at = text.find_first_not_of(" \t>");
    return at == std::string::npos ? text.size() : at;
}

bool blankFrom(const std::string &text, size_t at) {
    return text.find_first_not_of(" \t", at) == std::string::npos;
}

struct Report {
    std::string name; // the document, relative to the root
    std::vector<std::string> faults;

    void add(int lineNumber, const std::string &what) {
        faults.push_back(name + ":" + std::to_string(lineNumber) + ": " + what);
    }
};

// A fenced block must end at a fence line of its own, inside its container (a list item, a
// quote, the document), right after its content; a line in it that starts with its fence and
// goes on is a closing fence mistyped. (cmark's end position of a block left open is the
// container's, so the content is what counts.)
void checkFence(const Document &document, cmark_node *block, Report *report) {
    int first = cmark_node_get_start_line(block);
    size_t column = static_cast<size_t>(std::max(cmark_node_get_start_column(block) - 1, 0));
    std::string opening = line(document, first);
    std::string literal = cmark_node_get_literal(block);
    Fence open = fenceAt(opening, column);
    if (open.mark == 0 ||
        literal.rfind(opening.substr(std::min(column, opening.size())) + "\n", 0) == 0)
        return; // an indented block
    int contentLines = static_cast<int>(std::count(literal.begin(), literal.end(), '\n'));
    for (int number = first + 1; number <= first + contentLines; ++number) {
        std::string text = line(document, number);
        Fence fence = fenceAt(text, contentStart(text));
        if (fence.mark == open.mark && fence.length >= open.length && !blankFrom(text, fence.end))
            report->add(number, "text after a closing fence: CommonMark reads the line as code, "
                                "and the block opened on line " +
                                    std::to_string(first) + " goes on");
    }
    int closing = first + contentLines + 1;
    int containerEnd = cmark_node_get_end_line(cmark_node_parent(block));
    std::string text = line(document, closing);
    Fence fence = fenceAt(text, contentStart(text));
    if (closing <= containerEnd && fence.mark == open.mark && fence.length >= open.length &&
        blankFrom(text, fence.end))
        return;
    report->add(first, "the fenced block opened here is never closed: it runs to line " +
                           std::to_string(std::min(closing - 1, containerEnd)));
}

std::string plainText(cmark_node *heading) {
    std::string text;
    walk(heading, [&](cmark_node *node) {
        cmark_node_type type = cmark_node_get_type(node);
        if (type == CMARK_NODE_TEXT || type == CMARK_NODE_CODE)
            text += cmark_node_get_literal(node);
        else if (type == CMARK_NODE_SOFTBREAK || type == CMARK_NODE_LINEBREAK)
            text += ' ';
    });
    return text;
}

// GitHub's anchor of a heading: its text in lower case, without punctuation or symbols (word
// characters, hyphens and blanks stay), blanks made hyphens.
std::string slug(const std::string &text) {
    std::string anchor;
    std::mbstate_t in = {};
    const char *at = text.c_str();
    const char *end = at + text.size();
    while (at < end) {
        wchar_t c = 0;
        size_t length = std::mbrtowc(&c, at, static_cast<size_t>(end - at), &in);
        if (length == 0 || length > static_cast<size_t>(end - at))
            break; // not UTF-8: the rest is left out
        at += length;
        if (c == L' ')
            c = L'-';
        else if (!std::iswalnum(static_cast<wint_t>(c)) && c != L'_' && c != L'-')
            continue;
        char bytes[MB_LEN_MAX];
        std::mbstate_t out = {};
        size_t written =
            std::wcrtomb(bytes, static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c))), &out);
        if (written <= sizeof bytes)
            anchor.append(bytes, written);
    }
    return anchor;
}

// A second heading of the same text gets -1, a third -2, and so on.
std::set<std::string> anchorsOf(const Document &document) {
    std::set<std::string> anchors;
    std::map<std::string, int> seen;
    cmark_node *root = parse(document);
    walk(root, [&](cmark_node *node) {
        if (cmark_node_get_type(node) != CMARK_NODE_HEADING)
            return;
        std::string anchor = slug(plainText(node));
        int count = seen[anchor]++;
        anchors.insert(count == 0 ? anchor : anchor + "-" + std::to_string(count));
    });
    cmark_node_free(root);
    return anchors;
}

bool hasScheme(const std::string &url) {
    size_t colon = url.find(':');
    if (colon == std::string::npos || colon == 0 ||
        !std::isalpha(static_cast<unsigned char>(url[0])))
        return false;
    return url.find_first_not_of(
               "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+.-") == colon;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// %20 and the like, as a browser reads them in a link.
std::string percentDecoded(const std::string &text) {
    std::string decoded;
    for (size_t at = 0; at < text.size(); ++at) {
        int high = at + 2 < text.size() && text[at] == '%' ? hexDigit(text[at + 1]) : -1;
        int low = high < 0 ? -1 : hexDigit(text[at + 2]);
        if (low < 0) {
            decoded += text[at];
            continue;
        }
        decoded += static_cast<char>(high * 16 + low);
        at += 2;
    }
    return decoded;
}

bool isMarkdown(const fs::path &path) {
    return path.extension() == ".md";
}

class Tree {
  public:
    explicit Tree(fs::path root) : root_(std::move(root)), ignored_(ignoredAtRoot(root_)) {}

    // The directories at the root that its .gitignore leaves out ("/build/"): what the tree
    // makes there (builds, the board stage's root file system) is none of its documents.
    static std::set<fs::path> ignoredAtRoot(const fs::path &root) {
        std::set<fs::path> ignored;
        std::ifstream file(root / ".gitignore");
        for (std::string line; std::getline(file, line);) {
            if (line.size() < 2 || line[0] != '/' ||
                line.find_first_of("*?[\\", 1) != std::string::npos)
                continue;
            std::string name = line.substr(1, line.find('/', 1) - 1);
            if (!name.empty())
                ignored.insert(root / name);
        }
        return ignored;
    }

    // A directory of the tree's own: not a hidden one (.git), not a build tree, not one ignored.
    bool skipped(const fs::directory_entry &entry) const {
        std::string name = entry.path().filename().string();
        return (!name.empty() && name[0] == '.') || ignored_.count(entry.path()) != 0 ||
               fs::exists(entry.path() / "CMakeCache.txt");
    }

    std::vector<fs::path> documents() const {
        std::vector<fs::path> found;
        fs::recursive_directory_iterator it(root_), end;
        for (; it != end; ++it) {
            if (it->is_directory() && skipped(*it))
                it.disable_recursion_pending();
            else if (it->is_regular_file() && isMarkdown(it->path()))
                found.push_back(fs::relative(it->path(), root_));
        }
        std::sort(found.begin(), found.end());
        return found;
    }

    void check(const fs::path &name, Report *report) {
        Document document = load(root_ / name);
        cmark_node *root = parse(document);
        walk(root, [&](cmark_node *node) {
            cmark_node_type type = cmark_node_get_type(node);
            if (type == CMARK_NODE_CODE_BLOCK)
                checkFence(document, node, report);
            else if (type == CMARK_NODE_LINK || type == CMARK_NODE_IMAGE)
                checkLink(name, cmark_node_get_url(node), cmark_node_get_start_line(node), report);
        });
        cmark_node_free(root);
    }

  private:
    void checkLink(const fs::path &name, const std::string &url, int lineNumber, Report *report) {
        if (url.empty() || hasScheme(url) || url.rfind("//", 0) == 0)
            return;
        size_t hash = url.find('#');
        std::string target = percentDecoded(url.substr(0, std::min(hash, url.find('?'))));
        std::string anchor = hash == std::string::npos ? "" : percentDecoded(url.substr(hash + 1));
        fs::path resolved = name;
        if (!target.empty()) {
            fs::path relative =
                target[0] == '/' ? fs::path(target.substr(1)) : name.parent_path() / target;
            resolved = relative.lexically_normal();
            std::string first = resolved.empty() ? "" : resolved.begin()->string();
            if (first == "..") {
                report->add(lineNumber, "link to " + url + ": leads out of the tree");
                return;
            }
            if (!fs::exists(root_ / resolved)) {
                report->add(lineNumber, "link to " + url + ": no such file");
                return;
            }
        }
        if (anchor.empty() || !isMarkdown(resolved) || !fs::is_regular_file(root_ / resolved))
            return;
        auto known = anchors_.find(resolved);
        if (known == anchors_.end())
            known = anchors_.emplace(resolved, anchorsOf(load(root_ / resolved))).first;
        if (known->second.count(anchor) == 0)
            report->add(lineNumber, "link to " + url + ": no heading gives that anchor");
    }

    fs::path root_;
    std::set<fs::path> ignored_;
    std::map<fs::path, std::set<std::string>> anchors_;
};

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fputs("usage: doc_check ROOT\n", stderr);
        return 2;
    }
    // Headings' letters are told from their symbols by Unicode, whatever the caller's locale.
    if (std::setlocale(LC_ALL, "C.UTF-8") == nullptr) {
        std::fputs("doc_check: no C.UTF-8 locale\n", stderr);
        return 2;
    }
    Tree tree(argv[1]);
    std::vector<fs::path> documents;
    try {
        documents = tree.documents();
    } catch (const fs::filesystem_error &error) {
        std::fprintf(stderr, "doc_check: %s\n", error.what());
        return 2;
    }
    if (documents.empty()) {
        std::fprintf(stderr, "doc_check: no Markdown document under %s\n", argv[1]);
        return 1;
    }
    int faults = 0;
    for (const fs::path &name : documents) {
        Report report{name.string(), {}};
        tree.check(name, &report);
        for (const std::string &fault : report.faults)
            std::printf("%s\n", fault.c_str());
        faults += static_cast<int>(report.faults.size());
    }
    return faults == 0 ? 0 : 1;
}
