#include "speakable/paths.hpp"

#include <gtest/gtest.h>

using namespace mrm::conv::speakable;

TEST(Paths, Passes) {
    using Fn = std::string (*)(std::string_view);
    struct Case {
        Fn pass;
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {paths::speak_paths, "src/main.rs", "main dot rs"},
        {paths::speak_paths, "./scripts/deploy.sh", "deploy script"},
        {paths::speak_paths, "docs/README.md", "the readme"},
        {paths::speak_paths, "a/b/c", "c"},
        {paths::speak_paths, "foo/bar.ts", "bar"},
        {paths::speak_paths, "foo/bar and/or client/server", "foo/bar and/or client/server"},
        {paths::speak_paths, ".github/workflows", "workflows"},
        {paths::speak_paths, "C:\\Users\\dev\\settings.json", "settings JSON"},
        {paths::speak_paths, "config/.env", "the env file"},
        {paths::speak_paths, "see ~/notes/todo-list.md.", "see todo list doc."},
        // A file address reads as the path it names.
        {paths::speak_paths, "open file:///home/u/x.txt now", "open x now"},
        {paths::speak_paths, "FILE:///C:/Users/dev/settings.json", "settings JSON"},
        {paths::speak_paths, "file://server/share/notes.md", "notes doc"},
        {paths::speak_paths, "profile:///x", "profile:///x"},
        // Escapes in a file address are decoded where they make a printable character; others,
        // and a lone '%', are left unsaid, and a name of nothing else is still a file. A plain
        // path's '%' is its own.
        {paths::speak_paths, "open file:///home/u/My%20Notes/plan%20v2.md now", "open plan v2 doc now"},
        {paths::speak_paths, "file:///home/u/caf%C3%A9/men%C3%BC.txt", "men\u00fc"},
        {paths::speak_paths, "file:///a/x%ZZ.txt file:///a/%0Ay.txt file:///a/%C3.txt file:///a/50%.md",
         "x ZZ y a file 50 doc"},
        {paths::speak_paths, "file:///a/%E2%80%AEz.txt file:///a/%EE%80%80.txt file:///a/%",
         "z a file a file"},
        {paths::speak_paths, "see src/a%20b.md", "see a%20b doc"},
        // An address's query and fragment are left unsaid; a line after a file is said.
        {paths::speak_paths, "file:///home/u/a.md#intro, file:///home/u/a.md?x=1 or file:///a/b.md?",
         "a doc, a doc or b doc?"},
        {paths::speak_paths, "src/a.ts:12:5, src/b.ts:40. C:\\x\\c.py:7-9 and src/d.ts#L3-L8 or src/e.ts#L4",
         "a line 12, b line 40. c lines 7 to 9 and d lines 3 to 8 or e line 4"},
        {paths::speak_paths, "src/a.ts: fine, src/a.ts#intro", "a: fine, a#intro"},
        {paths::speak_paths, "src/a.ts(12,5): error, src/b.ts(3,x)", "a line 12: error, b(3,x)"},
        {paths::speak_bare_files, "index.ts:12:5, Button.tsx(3,1), a.mp3 and example.com:8080",
         "index dot ts line 12, Button line 3, a and example.com:8080"},
        // Home and one name is a path; the root and one name may be a command.
        {paths::speak_paths, "see ~/x and ~/.bashrc, run /help", "see x and the bashrc file, run /help"},
        // A name with a leading dot is a folder where the path shows it, or where it mostly is one.
        {paths::speak_paths, "~/.config, ~/.config/, ~/.bashrc, .github/workflows/ci.yml",
         "the config folder, the config folder, the bashrc file, ci YAML"},
        {paths::speak_paths, "~/.config/**/*.json, ls .vim/ or ~/.foo/x/.. and ~/.foo",
         "JSON files in the config folder, ls the vim folder or the foo folder and the foo file"},
        // A glob says what it matches, and where.
        {paths::speak_paths, "src/**/*.ts, **/*.md, lib/*.test.ts, src/*, ./*.env",
         "ts files in src, doc files, test ts files in lib, all files in src, env files"},
        {paths::speak_paths, "src/test_*.py, build/*_bench, a*b/c*d",
         "test py files in src, bench files in build, a*b/c*d"},
        {paths::speak_paths, "src/**/*.ts files and src/a.ts files, ./*.env files. src/* filesystem",
         "ts files in src and a files, env files. all files in src filesystem"},
        {paths::speak_paths, "(see src/a.ts). [src/b.ts], \"src/c.ts\"; src/d.ts!",
         "(see a). [b], \"c\"; d!"},
        // ".." is resolved to the folder it names, or said as the climb; "/." is the folder
        // itself, as is a trailing separator.
        {paths::speak_paths, "cd ../.. then ../ and ./.. and ../../../../../../../../../..",
         "cd up two folders then up one folder and up one folder and up 10 folders"},
        {paths::speak_paths, "cd src/.. and a/b/.. then a/../../b.ts", "cd this folder and a then b"},
        {paths::speak_paths, "/a/.. and ~/x/.. and C:\\x\\.. and ~/.. and ~/../.. and \\\\srv\\x\\..",
         "the root folder and home and drive C and the folder above home and two folders above home and x"},
        // A share is a root as a drive is; on a host alone there is no name to say.
        {paths::speak_paths,
         "\\\\srv\\x\\y\\..\\.. and file://srv/x/.. and \\\\srv\\x\\*.md, file://localhost/etc/.. or "
         "\\\\srv\\..",
         "x and x and doc files in x, the root folder or \\\\srv\\.."},
        // An ellipsis after a path is the sentence's.
        {paths::speak_paths, "see src/..., src/lib/... or src/a.ts... and ../...",
         "see src..., lib... or a... and up one folder..."},
        {paths::speak_paths, "see ~/..., C:\\... and \\\\srv\\x\\... then a/b/... but a/...",
         "see home..., drive C... and x... then b... but a/..."},
        // A regular expression written like a path is none; its look-alikes are paths.
        {paths::speak_paths,
         "BM_Speakable/.*/0$ '^src/.*\\.ts$' [a-z]+/x.ts \\d+/a/b.ts src/.+/x (?:a|b)/c.md",
         "BM_Speakable/.*/0$ '^src/.*\\.ts$' [a-z]+/x.ts \\d+/a/b.ts src/.+/x (?:a|b)/c.md"},
        {paths::speak_paths, "C:\\dev\\x.ts, \\\\srv\\c$\\y.md, $HOME/z.md and ~/.*",
         "x, y doc, z doc and all files"},
        // A prompt's sign after a path ("~/src$") is no regular expression's end, and its user and
        // host go unsaid; a host's last letter before ":/" is no drive.
        {paths::speak_paths, "~/src$ and u@host:/srv/app$ but x/\\.ts$ and \\\\srv\\c$",
         "src and app but x/\\.ts$ and c$"},
        // A copy's target without a prompt's sign says its host after the path.
        {paths::speak_paths, "user@host:~/src$ ls, root@box:/srv/app# ls, scp u@srv:/srv/a.md",
         "src ls, app# ls, scp a doc on srv"},
        // Route segments in brackets are folders and files by their names; a dashed one is no class.
        {paths::speak_paths, "app/[id]/page.tsx, [a]/[...b].md, app/[id]/*.tsx or src/[[...all]]/.",
         "page, b doc, tsx files in id or all."},
        {paths::speak_paths, "app/[user-id]/page.tsx, routes/[user-id], [a-z]/x.ts and [0-9a-f]/y.md",
         "page, user id, [a-z]/x.ts and [0-9a-f]/y.md"},
        {+[](std::string_view t) {
             std::string s(t);
             paths::in_place::speak_route_files(s);
             return s;
         },
         "[id].tsx, [...slug].tsx, [[...all]].md and [user-id].md; a[i].ts, [a-z].ts, [id].foo, [x]",
         "id dot tsx, slug, all doc and user id doc; a[i].ts, [a-z].ts, [id].foo, [x]"},
        {paths::speak_bare_files, "x.*bar.md '^foo.ts$' or foo.ts", "x.*bar.md '^foo.ts$' or foo"},
        {paths::speak_dotfiles, "(.env|.json)$ or .env", "(.env|.json)$ or the env file"},
        {paths::speak_paths, "cd src/. then", "cd src. then"},
        {paths::speak_paths, "cd src/lib/.", "cd lib."},
        {paths::speak_paths, "tests are in tests/.", "tests are in tests."},
        {paths::speak_paths, "ls docs/ and src/lib/", "ls docs and lib"},
        {paths::speak_paths, "in src/.env.", "in the env file."},
        {paths::speak_paths, "and/ or a/b/ or ./ or example.com/", "and/ or a/b/ or ./ or example.com/"},
        // Alone, the path pass misses a folder with a space: quoted paths are the quoted pass's.
        {paths::speak_paths, "'My Projects/gone/file.txt'", "'My file'"},
        {paths::speak_quoted_paths, "\"My Projects/gone/file.txt\"", "\"file\""},
        {paths::speak_quoted_paths, "open 'My Projects/gone/file.txt' now", "open 'file' now"},
        {paths::speak_quoted_paths, "`/home/u/My Projects/notes.md`", "`notes doc`"},
        {paths::speak_quoted_paths, "it's in 'Old Stuff/x.json', don't", "it's in 'x JSON', don't"},
        {paths::speak_quoted_paths, "\"file:///home/u/My Projects/a.json\"", "\"a JSON\""},
        {paths::speak_quoted_paths, "\"My Projects/src/.\"", "\"src.\""},
        {paths::speak_quoted_paths, "`C:\\Program Files\\App\\app.exe`", "`app dot exe`"},
        // Not paths, or none with a space: left as they are.
        {paths::speak_quoted_paths, "\"and/or this\" 'src/main.rs' \"a  b/c\" \"x/y\"",
         "\"and/or this\" 'src/main.rs' \"a  b/c\" \"x/y\""},
        {paths::speak_quoted_paths, "\"My Projects/x.txt' and 'a b/c\"", "\"My Projects/x.txt' and 'a b/c\""},
        {paths::speak_bare_files, "index.ts", "index dot ts"},
        {paths::speak_bare_files, "UserCard.tsx", "user card"},
        {paths::speak_bare_files, "Button.tsx", "Button"},
        {paths::speak_bare_files, "package-lock.json", "the package lock"},
        {paths::speak_bare_files, "my-config.yaml", "my config YAML"},
        {paths::speak_bare_files, "pyproject.TOML", "pyproject toml"},
        {paths::speak_bare_files, "photo.PNG", "photo"},
        {paths::speak_bare_files, "example.com e.g. a.b 1.2.3", "example.com e.g. a.b 1.2.3"},
        {paths::speak_dotfiles, ".env", "the env file"},
        {paths::speak_dotfiles, "a .env (.gitignore [.npmrc \".x 'y.z",
         "a the env file (the gitignore file [the npmrc file \"the x file 'y.z"},
        {paths::speak_dotfiles, "x.env", "x.env"},
        {paths::speak_dotfiles, "see .github and .config", "see the github folder and the config folder"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.pass(c.in), c.out) << c.in;
}

TEST(Paths, FileNamesAndExtensions) {
    EXPECT_EQ(paths::speak_file_name(".."), "");
    EXPECT_EQ(paths::speak_file_name("."), "");
    EXPECT_EQ(paths::speak_file_name(".eslintrc.json"), "the eslintrc json file");
    EXPECT_EQ(paths::speak_path(""), "");
    EXPECT_EQ(paths::speak_path("/"), "");
    EXPECT_EQ(paths::speak_path("C:\\work\\app\\"), "app");
    EXPECT_EQ(paths::speak_path(" src/lib/Cargo.toml "), "cargo toml");
    EXPECT_EQ(paths::speak_path("src/app/."), "app");
    EXPECT_EQ(paths::speak_path("/home/u/.cache/x/"), "x");
    EXPECT_EQ(paths::speak_path("/home/u/.foo/"), "the foo folder");
    EXPECT_EQ(paths::speak_path("/home/u/.foo/."), "the foo folder");
    EXPECT_EQ(paths::speak_path("/home/u/.foo"), "the foo file");
    EXPECT_EQ(paths::speak_path("file:///home/u/My Projects/notes.md"), "notes doc");
    EXPECT_EQ(paths::speak_path("file:///home/u/My%20Notes/plan%20v2.md"), "plan v2 doc");
    EXPECT_EQ(paths::speak_path("file:///home/u/x%0Ay%zz.txt"), "x y zz");  // escapes left unsaid
    EXPECT_EQ(paths::split_extension("archive.tar.gz").second, "gz");
    EXPECT_EQ(paths::split_extension("v1.2").second, std::nullopt);
    EXPECT_EQ(paths::split_extension("name.").second, std::nullopt);
    EXPECT_EQ(paths::file_kind("sh"), "script");
    EXPECT_EQ(paths::file_kind("rs"), std::nullopt);
    EXPECT_EQ(paths::speak_stem_and_extension("", "md"), "doc");
}

TEST(Paths, PercentEscapes) {
    // Decoded only where they make a printable character of valid UTF-8.
    const std::pair<const char*, const char*> cases[] = {
        {"a%20b%2fc", "a b/c"},
        {"%C3%A9%e2%82%ac", "\u00e9\u20ac"},
        {"%C3 %C3%28 %FF", "%C3 %C3( %FF"},
        {"%00%0A%1F%7F%C2%85", "%00%0A%1F%7F%C2%85"},
        {"%E2%80%AE%E2%81%A6%EE%80%80", "%E2%80%AE%E2%81%A6%EE%80%80"},
        {"% %4 %4g %41%", "% %4 %4g A%"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(paths::percent_decoded(in), out) << in;
}

TEST(Paths, OutsideWorkspace) {
    struct Case {
        const char* path;
        const char* ws;
        bool outside;
    };
    const Case cases[] = {
        {"c:/work/proj/src/a.ts", "C:\\Work\\Proj", false},
        {"C:\\Work\\Proj", "C:\\Work\\Proj", false},
        {"C:\\Work\\Project2\\a.ts", "C:\\Work\\Proj", true},
        {"D:\\x", "C:\\Work\\Proj", true},
        {"src/a.ts", "C:\\Work\\Proj", false},
        {"../other", "C:\\Work\\Proj", true},
        {"/etc/hosts", "", true},
        {"/", "/home/u", false},
        // ".." segments are resolved before comparing.
        {"src/../../etc", "/home/u/p", true},
        {"src/../lib", "/home/u/p", false},
        {"/home/u/p/../q/x", "/home/u/p", true},
        {"/home/u/p/./a/../b", "/home/u/p/", false},
    };
    for (const auto& c : cases) EXPECT_EQ(paths::is_outside_workspace(c.path, c.ws), c.outside) << c.path;
    EXPECT_EQ(paths::normalize_for_compare(" C:\\Work\\Proj\\ "), "c:/work/proj");
}
