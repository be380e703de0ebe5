/*
 * Writes small pages into a temporary web app folder, expands them with SSTProcessor and compares
 * the text. Names are looked up in the processor's variables first and then in the environment.
 * Variables live in the processor, so pages rendered one after another in a test share them.
 * Failed includes and exceeded limits show up as bracketed messages in the output, not as
 * exceptions.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "server/net/SSTProcessor.h"
#include "support/TestEnv.h"

namespace ostrel {
namespace {

class Templates : public ::testing::Test {
protected:
    void SetUp() override { std::filesystem::create_directories(root()); }
    std::filesystem::path root() const { return dir_.path() / "webapp"; }
    // Renders `page` written as webapp/<name> with a fresh or the shared processor.
    std::string render(const std::string& page, const std::string& name = "page.html") {
        test::writeFile(root() / name, page);
        std::string out;
        sst_.process(out, (root() / name).string());
        return out;
    }
    void file(const std::string& rel, const std::string& text) {
        std::filesystem::create_directories((root() / rel).parent_path());
        test::writeFile(root() / rel, text);
    }
    // Declared before sst_, whose initialiser uses its path; members are built in this order. The
    // processor therefore exists before SetUp creates the webapp folder.
    test::TempDir dir_;
    SSTProcessor sst_{dir_.path() / "webapp"};
};

TEST_F(Templates, TagFormsExpandAsWritten) {
    struct Case {
        const char* page;
        const char* out;
    };
    // A tag that fits no form stays in the output as text: 4a is neither a number nor quoted, so
    // the assignment is printed and n stays empty. Keywords ignore case while names don't, a
    // quoted value may contain its own quote character but no line break, and an assignment inside
    // a skipped branch still takes effect, which is why inner prints set.
    const Case cases[] = {
        {"<% x = \"a\" %><% if x %>yes<% else %>no<% endif %>", "yes"},
        {"<% x = \"\" %><% if x %>yes<% else %>no<% endif %>", "no"},
        {"<% if nothing_set %>yes<% else %>no<% endif %>", "no"},
        {"<% if nothing_set %>yes<% endif %>!", "!"},
        {"<% x='1' %><%IF x%>up<%ELSE%>down<%ENDIF%>", "up"},
        {"<% X = \"big\" %><% x = \"small\" %><%= X %>/<%= x %>", "big/small"},
        {"<% n = 42 %><%= n %>", "42"},
        {"<% n = 4a %><%= n %>", "<% n = 4a %>"},
        {"<% q = \"it's\" %><%= q %>", "it's"},
        {"<% q = 'say \"hi\"' %><%= q %>", "say \"hi\""},
        {"<% q = \"a\" b\" %><%= q %>", "a\" b"},
        {"<% q = \"two\nlines\" %>", "<% q = \"two\nlines\" %>"},
        {"<%   spaced\t=\t'ok'   %><%=   spaced   %>", "ok"},
        {"<% if a %>1<% endif %><% endif %><% else %>", "<% endif %><% else %>"},
        {"<% a = 'on' %><% if a %>x<% if b %>y<% endif %>z<% endif %>", "x"},
        {"<% hide = '' %><% if hide %><% inner = 'set' %><% endif %>[<%= inner %>]", "[set]"},
        {"<%= unknown %>|<% unknownTag %>|<%= %>", "|<% unknownTag %>|<%= %>"},
        {"<% ifx %>", "<% ifx %>"},
    };
    for (const Case& c : cases) {
        // A new processor for each case keeps the variables of one from reaching the next.
        SSTProcessor fresh(root());
        test::writeFile(root() / "case.html", c.page);
        std::string out;
        fresh.process(out, (root() / "case.html").string());
        EXPECT_EQ(out, c.out) << c.page;
    }
}

TEST_F(Templates, ServerVariablesAndTheEnvironment) {
    sst_.setVariable("APP_VERSION", "1.0.11");
    EXPECT_EQ(render("v<%= APP_VERSION %>"), "v1.0.11");

    ::setenv("OSTREL_TEMPLATE_TEST", "from-env", 1);
    ::setenv("TEMPLATE_PRIVATE_TEST", "secret", 1);
    // An environment variable that isn't readable prints as empty and counts as unset in a
    // condition, until it is allowed by name.
    EXPECT_EQ(render("<%= OSTREL_TEMPLATE_TEST %>|<%= TEMPLATE_PRIVATE_TEST %>"), "from-env|");
    EXPECT_EQ(render("<% if TEMPLATE_PRIVATE_TEST %>shown<% else %>hidden<% endif %>"), "hidden");
    allowTemplateEnvironmentVariable("TEMPLATE_PRIVATE_TEST");
    EXPECT_EQ(render("<%= TEMPLATE_PRIVATE_TEST %>"), "secret");

    // A variable, even an empty one, hides the environment.
    sst_.setVariable("OSTREL_TEMPLATE_TEST", "");
    EXPECT_EQ(render("[<%= OSTREL_TEMPLATE_TEST %>]<% if OSTREL_TEMPLATE_TEST %>on<% endif %>"), "[]");
    ::unsetenv("OSTREL_TEMPLATE_TEST");
    ::unsetenv("TEMPLATE_PRIVATE_TEST");
}

TEST_F(Templates, IncludesResolveAgainstThePageFolder) {
    // The nested include must find sub/second.html; the second.html in the root holds other text
    // to expose a lookup from there.
    file("sub/page.html", "<%@ INCLUDE FILE='first.html' %>");
    file("sub/first.html", "1<%@ include file=\"second.html\" %>");
    file("sub/second.html", "2<% from_include = 'yes' %>");
    file("second.html", "wrong");
    std::string out;
    sst_.process(out, (root() / "sub/page.html").string());
    EXPECT_EQ(out, "12");
    // Assignments made in an included file remain in the processor after the page is done.
    EXPECT_EQ(*sst_.variable("from_include"), "yes");

    EXPECT_EQ(render("<%@ include file=\"part.html\" %>"), "[! include file not found: part.html ]");
    file("empty.html", "");
    EXPECT_EQ(render("<%@include file='empty.html'%>"), "[! include file not found: empty.html ]");
    file("folder/x.html", "x");
    EXPECT_EQ(render("<%@ include file='folder' %>"), "[! include file not found: folder ]");
}

TEST_F(Templates, IncludesStayInsideTheWebAppFolder) {
    test::writeFile(dir_.path() / "outside.html", "outside");
    // webapp2 begins with the same characters as webapp, so comparing paths as bare string
    // prefixes would take it for part of the folder.
    std::filesystem::create_directories(dir_.path() / "webapp2");
    test::writeFile(dir_.path() / "webapp2" / "x.html", "sibling");
    EXPECT_EQ(render("<%@ include file='../outside.html' %>"), "[! include file not found: ../outside.html ]");
    EXPECT_EQ(render("<%@ include file='../webapp2/x.html' %>"),
              "[! include file not found: ../webapp2/x.html ]");
    std::string absolute = (dir_.path() / "outside.html").string();
    EXPECT_EQ(render("<%@ include file='" + absolute + "' %>"), "[! include file not found: ../outside.html ]");
    // The link lies inside the folder but its target doesn't, so the check has to follow links.
    std::filesystem::create_symlink(dir_.path() / "outside.html", root() / "link.html");
    EXPECT_EQ(render("<%@ include file='link.html' %>"), "[! include file not found: link.html ]");
}

TEST_F(Templates, RunawayTemplatesEnd) {
    file("self.html", "<%@ include file='self.html' %>");
    std::string out;
    sst_.process(out, (root() / "self.html").string());
    EXPECT_EQ(out, "[! include nested too deep: self.html ]");

    // Two includes per level double the work each time, 1024 at the tenth level, hence the checks
    // on time and size.
    file("twice.html", "a<%@ include file='twice.html' %><%@ include file='twice.html' %>");
    auto started = std::chrono::steady_clock::now();
    sst_.process(out, (root() / "twice.html").string());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_LE(out.size(), SSTProcessor::kMaxTextBytes);
    EXPECT_NE(out.find("[! include nested too deep: twice.html ]"), std::string::npos);

    // The value is expanded again after insertion and yields the same tag, so only the limit ends
    // it.
    sst_.setVariable("loop", "<%= loop %>");
    EXPECT_EQ(render("<%= loop %>"), "[! template limit reached ]");
    sst_.setVariable("grow", "<%= grow %><%= grow %>");
    std::string grown = render("x<%= grow %>");
    EXPECT_LE(grown.size(), SSTProcessor::kMaxTextBytes);
    EXPECT_NE(grown.find("[! template limit reached ]"), std::string::npos);
}

TEST_F(Templates, PagesReadWithLineFeedsAndMissingPagesAreEmpty) {
    EXPECT_EQ(render("a\r\nb\rc\r\n"), "a\nb\rc\n");
    // The old content shows that process replaces the string instead of appending to it.
    std::string out = "old";
    sst_.process(out, (root() / "missing.html").string());
    EXPECT_EQ(out, "");
    EXPECT_EQ(SSTProcessor::readFile(root()), "");
}

}  // namespace
}  // namespace ostrel
