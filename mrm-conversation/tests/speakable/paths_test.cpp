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
    EXPECT_EQ(paths::split_extension("archive.tar.gz").second, "gz");
    EXPECT_EQ(paths::split_extension("v1.2").second, std::nullopt);
    EXPECT_EQ(paths::split_extension("name.").second, std::nullopt);
    EXPECT_EQ(paths::file_kind("sh"), "script");
    EXPECT_EQ(paths::file_kind("rs"), std::nullopt);
    EXPECT_EQ(paths::speak_stem_and_extension("", "md"), "doc");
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
