/*
 * Checks how the station of this workplace is found, from parsing the station XML and the server
 * URL up to the complete lookup in a home directory. The parser tests pass text straight in and
 * compare values or exact error texts. The lookup tests write a configuration and a station file
 * below a temporary .zanto folder and call station::local(), which finds that folder through HOME.
 * HOME belongs to the whole process, so the fixture saves it, redirects it and puts it back around
 * each test. Permission checks run in a forked child, because giving up root cannot be undone in
 * the test process.
 */
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "station/station.hpp"

namespace station_test {

namespace fs = std::filesystem;

namespace {

// The error texts are compared as a whole, so a changed word or punctuation mark in the station
// code has to be changed here too.
constexpr const char* kInvalid = "Stationsdatei ungültig.";
constexpr const char* kDoctype = "Stationsdatei enthält nicht unterstützte XML-Deklarationen.";
// Stands for a field that is present but empty, too long or holding a forbidden character; a
// missing objectId or name has a text of its own.
constexpr const char* kFieldInvalid = "Stationszuordnung ungültig.";
constexpr const char* kNone = "Keine Zanto-Station gefunden.";
constexpr const char* kServerInvalid =
    "Aktive Zanto-Serverkonfiguration ungültig. Zanto öffnen und die Serververbindung prüfen.";
constexpr const char* kConfigMissing =
    "Aktive Zanto-Serverkonfiguration fehlt. Zanto auf diesem Arbeitsplatz einmal starten.";
constexpr const char* kNoMatch =
    "Keine Station für den aktiven Zanto-Server gefunden. Zanto auf diesem Arbeitsplatz starten und die "
    "Serverzuordnung prüfen.";
constexpr const char* kAmbiguous =
    "Stationszuordnung für den aktiven Zanto-Server ist mehrdeutig. Bitte die Stationskonfiguration in Zanto "
    "prüfen.";

// The values go in without escaping, so a case can pass references such as "zan&#10;to" or broken
// ones such as "a&nbsp;b". A double quote inside a value would end the attribute early.
std::string station(const std::string& id, const std::string& name, const std::string& server = "zanto.local") {
    return "<station objectId=\"" + id + "\" name=\"" + name + "\" server=\"" + server + "\"/>";
}

// Text put in front of the result pushes the XML declaration away from the start. In the first
// doctype case the doctype is still the error that must be reported.
std::string wrap(const std::string& inner) { return "<?xml version=\"1.0\"?>\n<stationen>" + inner + "</stationen>"; }

// Has the same default server as station() above, so leaving it out on both sides still compares
// equal. A station element without a server attribute is expected with "" instead.
station::Station S(std::string id, std::string name, std::string server = "zanto.local") {
    return {std::move(id), std::move(name), std::move(server)};
}

TEST(StationRecords, ErrorsEachHaveTheirOwnText) {
    std::string many;
    // Ids S0 to S32 make 33 different stations, one more than the 32 that the next test accepts.
    for (int i = 0; i < 33; ++i) many += station("S" + std::to_string(i), "n");
    struct Case {
        const char* what;
        std::string xml;
        std::string error;
    };
    // The length cases lie just past the limits: 129 for objectId and name, where 128 is accepted,
    // and 254 for server, where 253 is accepted. The file of 65537 bytes is one over 64 KiB. When
    // a file has several faults the first one counts, so a missing id is reported although a stray
    // "<" follows. The NUL case gives its length of 4, since a plain literal would end at the
    // first NUL.
    const std::vector<Case> cases = {
        {"doctype before valid stations", "<!DOCTYPE stationen>" + wrap(station("S1", "a")), kDoctype},
        {"doctype with an external entity",
         "<?xml version=\"1.0\"?><!DOCTYPE s [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><s><station objectId=\"S\" "
         "name=\"&e;\"/></s>",
         kDoctype},
        {"mismatched end tag", "<stationen><gruppe>" + station("S1", "a") + "</stationen></gruppe>", kInvalid},
        {"duplicate attribute", wrap("<station objectId=\"S1\" objectId=\"S2\" name=\"a\"/>"), kInvalid},
        {"unquoted attribute", wrap("<station objectId=S1 name=\"a\"/>"), kInvalid},
        {"unknown entity", wrap(station("S1", "a&nbsp;b")), kInvalid},
        {"bad character reference", wrap(station("S1", "a&#0;b")), kInvalid},
        {"missing objectId", wrap("<station name=\"a\" server=\"x\"/>"), "Stations-ID fehlt."},
        {"missing both", wrap("<station server=\"x\"/>"), "Stations-ID fehlt."},
        {"missing name", wrap("<station objectId=\"S1\"/>"), "Stationsname fehlt."},
        {"hyphen in objectId", wrap(station("S-1", "a")), kFieldInvalid},
        {"objectId of 129", wrap(station(std::string(129, 'x'), "a")), kFieldInvalid},
        {"name of 129 bytes", wrap(station("S1", std::string(129, 'n'))), kFieldInvalid},
        {"name of 65 umlauts (130 bytes)", wrap(station("S1", [] {
             std::string s;
             // Each umlaut takes two bytes in UTF-8, so 65 of them make 130 bytes. Counted in
             // characters the name would pass, which shows that the limit of 128 is in bytes.
             for (int i = 0; i < 65; ++i) s += "ä";
             return s;
         }())),
         kFieldInvalid},
        {"empty name", wrap(station("S1", "")), kFieldInvalid},
        {"server of 254 bytes", wrap(station("S1", "a", std::string(254, 's'))), kFieldInvalid},
        {"line feed in server by reference", wrap(station("S1", "a", "zan&#10;to")), kFieldInvalid},
        {"DEL in server", wrap(station("S1", "a", "zan\x7fto")), kFieldInvalid},
        {"33 distinct", wrap(many), "Zu viele Stationszuordnungen."},
        {"first error wins over a later syntax error", wrap("<station name=\"a\"/>") + "<", "Stations-ID fehlt."},
        {"no station", wrap("<gruppe/>"), kNone},
        {"empty file", "", kNone},
        {"only a prefixed station", "<s xmlns:z=\"urn:z\"><z:station objectId=\"S\" name=\"a\" server=\"x\"/></s>",
         kNone},
        {"undeclared prefix", "<s><z:station objectId=\"S\" name=\"a\" server=\"x\"/></s>", kNone},
        {"other case", wrap("<Station objectId=\"S\" name=\"a\"/>"), kNone},
        {"65537 bytes", std::string(65537, ' '), "Stationsdatei zu groß."},
        {"NUL first", std::string("<\0s\0", 4), kInvalid},
    };
    for (const auto& c : cases) {
        auto r = station::parse_station_records(c.xml);
        EXPECT_EQ(r.error, c.error) << c.what;
        // An error must not leave a partial list behind, even where good stations came first, as
        // with the 32 before the one too many.
        EXPECT_FALSE(r.value) << c.what;
    }
}

TEST(StationRecords, ReadsValuesAfterNormalisationAndSkipsDuplicates) {
    std::string name128(128, 'n');
    std::string umlauts64;
    for (int i = 0; i < 64; ++i) umlauts64 += "ä";
    struct Case {
        const char* what;
        std::string xml;
        std::vector<station::Station> stations;
    };
    std::string thirty_two;
    std::vector<station::Station> expect32;
    // Writes each of the 32 stations twice, 64 elements in all. A limit that counted elements
    // instead of distinct stations would refuse this file.
    for (int i = 0; i < 32; ++i) {
        thirty_two += station("S" + std::to_string(i), "n") + station("S" + std::to_string(i), "n");
        expect32.push_back(S("S" + std::to_string(i), "n"));
    }
    // References are expanded once only, so "&amp;#38;" yields the text "&#38;" and not "&". A
    // literal tab or a CR LF pair becomes one space, while a tab written as "&#9;" stays a tab. A
    // station inside CDATA is text and does not count. The ISO-8859-1 declaration has no effect:
    // the umlaut in "Zähler" is still read as UTF-8.
    const std::vector<Case> cases = {
        {"nested, start and end tags, other elements and attributes",
         "<a><b><station objectId=\"S1\" name=\"Empfang\" server=\"zanto.local\" farbe=\"rot\"></station></b>"
         "<station objectId=\"S2\" name=\"Labor\"/></a>",
         {S("S1", "Empfang"), S("S2", "Labor", "")}},
        {"entities and references",
         wrap(station("S1", "A&amp;B &lt;&#x41;&#65;&quot;&apos;&gt;") + station("S2", "&amp;#38;")),
         {S("S1", "A&B <AA\"'>"), S("S2", "&#38;")}},
        {"white space becomes spaces, references stay", wrap(station("S1", "a\tb\r\nc&#9;d")),
         {S("S1", "a b c\td")}},
        {"single quotes and limits", wrap("<station objectId='" + std::string(128, 'Z') + "' name='" + name128 + "'/>" +
                                          station("S2", umlauts64, std::string(253, 's'))),
         {S(std::string(128, 'Z'), name128, ""), S("S2", umlauts64, std::string(253, 's'))}},
        {"declaration, comment, PI, CDATA, byte-order marks",
         "\xEF\xBB\xBF\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><!-- c --><?pi x?><s><![CDATA[<station "
         "objectId=\"X\" name=\"x\"/>]]>text" +
             station("S1", "Zähler") + "</s>",
         {S("S1", "Zähler")}},
        {"duplicates count once", wrap(thirty_two), expect32},
        {"a default namespace keeps the plain name",
         "<s xmlns=\"urn:z\"><station objectId=\"S1\" name=\"a\" server=\"x\"/></s>", {S("S1", "a", "x")}},
    };
    for (const auto& c : cases) {
        auto r = station::parse_station_records(c.xml);
        EXPECT_EQ(r.error, "") << c.what;
        // Compares the order as well: stations come in file order, with a duplicate dropped after
        // its first appearance.
        EXPECT_EQ(r.value, std::optional(c.stations)) << c.what;
    }
}

TEST(StationActiveServer, HostAsTheUrlParserGivesIt) {
    // dump() escapes backslashes and control characters, so these reach the URL check as part of
    // the value instead of failing as bad JSON. The extra key shows that other settings are
    // ignored.
    auto cfg = [](const std::string& url) { return nlohmann::json{{"serverUrl", url}, {"other", 1}}.dump(); };
    struct Case {
        std::string config;
        std::string host;  // empty: refused
    };
    const std::vector<Case> cases = {
        {cfg("http://Zanto.Praxis.LOCAL:8080/api/v2"), "zanto.praxis.local"},
        {cfg("https://[0:0::1]:9443"), "[::1]"},
        {cfg("http://bücher.praxis"), "xn--bcher-kva.praxis"},
        {cfg("http://0x7f.1/"), "127.0.0.1"},
        {"\xEF\xBB\xBF" + cfg("http://a.b"), "a.b"},
        {cfg("http://h/" + std::string(8192 - 9, 'p')), "h"},
        {cfg("http://h/" + std::string(8193 - 9, 'p')), ""},
        {cfg("http://user@h"), ""},
        {cfg("http://user:pw@h"), ""},
        {cfg("http://h/?a=1"), ""},
        {cfg("http://h/?"), ""},
        {cfg("http://h#top"), ""},
        {cfg("http://h#"), ""},
        {cfg("http://h "), ""},
        {cfg("http://h\\x"), ""},
        {cfg("http://h/\u00a0"), ""},
        {cfg("http://h/\u3000"), ""},
        {cfg("http://h/\u0085"), ""},
        {cfg("http://h/\x01"), ""},
        {cfg(""), ""},
        {cfg("HTTP://h"), ""},
        {cfg("ftp://h"), ""},
        {cfg("http:/h"), ""},
        {cfg("http://"), ""},
        {cfg("http://h:99999"), ""},
        {cfg("http://%zz"), ""},
        {R"({"serverUrl": 5})", ""},
        {R"({"other": "http://h"})", ""},
        {R"(["http://h"])", ""},
        {R"({"serverUrl": "http://a", "serverUrl": "http://b"})", ""},
        {"not json", ""},
    };
    for (const auto& c : cases) {
        auto r = station::active_server(c.config);
        if (c.host.empty()) {
            EXPECT_EQ(r.error, kServerInvalid) << c.config;
        } else {
            EXPECT_EQ(r.error, "") << c.config;
            EXPECT_EQ(r.host, c.host) << c.config;
        }
    }
}

TEST(StationJson, KeyOrderAndCompactText) {
    // The text has no spaces, its keys stand in the order id, name, server, and quotes and
    // backslashes are escaped.
    EXPECT_EQ(station::to_compact_json({S("S1", "Emp\"fang\\", "z")}),
              R"([{"id":"S1","name":"Emp\"fang\\","server":"z"}])");
}

// A temporary home with a .zanto folder; HOME points at it while it lives.
class ZantoHome : public ::testing::Test {
public:
    void SetUp() override {
        // mkdtemp writes the final name into this buffer, so it has to be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/kelvo-station-XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        home_ = tmpl;
        // mkdtemp creates the folder for its owner alone. The user nobody in as_unprivileged must
        // be able to pass through it, or the permission checks would fail at the home folder
        // instead of at the file under test.
        fs::permissions(home_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
        fs::create_directories(home_ / ".zanto/app");
        // Copied before setenv, which may invalidate the pointer from getenv. An empty optional
        // means that HOME was not set, which differs from HOME set to an empty string.
        old_home_ = std::getenv("HOME") ? std::optional<std::string>(std::getenv("HOME")) : std::nullopt;
        setenv("HOME", home_.c_str(), 1);
    }
    void TearDown() override {
        if (old_home_) setenv("HOME", old_home_->c_str(), 1);
        else unsetenv("HOME");
        std::error_code ec;
        // A test may have taken rights away from this folder, and without them remove_all could
        // not go into it. The error code keeps a failed clean-up from throwing.
        fs::permissions(home_ / ".zanto", fs::perms::owner_all, ec);
        fs::remove_all(home_, ec);
    }
    void write(const std::string& rel, const std::string& content) {
        // The stream is a temporary that closes at the end of the statement, so the file is
        // complete before the lookup reads it. The folder must already exist, since ofstream does
        // not create it.
        std::ofstream(home_ / ".zanto" / rel, std::ios::binary) << content;
    }
    // The default path is the configuration tried first; app/appconfig.json is the one used when
    // that is absent.
    void config(const std::string& url, const std::string& rel = "appconfig.json") {
        write(rel, nlohmann::json{{"serverUrl", url}}.dump());
    }
    void stations(const std::string& inner) { write("app/stationen.xml", wrap(inner)); }
    // Public like the helpers above, because the set-up functions in the case table reach them
    // from outside the class.
    fs::path home_;
    std::optional<std::string> old_home_;
};

TEST_F(ZantoHome, FindsTheStationOfTheActiveServerIgnoringCase) {
    config("https://Zanto.Praxis.Local:8443/rest");
    // Only S1 matches. Its server differs from the host in letter case alone, whereas S2 carries
    // the port and fails to match even though the URL names the same port.
    stations(station("S1", "Empfang", "ZANTO.PRAXIS.LOCAL") + station("S2", "Labor", "zanto.praxis.local:8443") +
             station("S3", "Alt", "other.local"));
    auto r = station::local();
    // The list may be read only after this has shown that there was no error.
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(*r, std::vector<station::Station>{S("S1", "Empfang", "ZANTO.PRAXIS.LOCAL")});
}

TEST_F(ZantoHome, ConfigurationChoiceAndFileChecks) {
    using Setup = std::function<void(ZantoHome&)>;
    struct Case {
        const char* what;
        Setup setup;
        std::string error;  // empty: station S1 found
    };
    // Together the cases fix the order of the checks: configuration file, station file, server
    // URL, XML, then the match by server. Where two faults are present, the earlier check has to
    // supply the text.
    const std::vector<Case> cases = {
        {"second configuration when the first is absent",
         [](ZantoHome& h) {
             h.config("http://a.local", "app/appconfig.json");
             h.stations(station("S1", "n", "a.local"));
         },
         ""},
        {"first configuration wins",
         [](ZantoHome& h) {
             h.config("http://a.local");
             h.config("http://b.local", "app/appconfig.json");
             // Each configuration has a matching station, so the id S1 in the result proves which
             // of the two was used.
             h.stations(station("S1", "n", "a.local") + station("S2", "n", "b.local"));
         },
         ""},
        {"symbolic links are followed",
         [](ZantoHome& h) {
             h.config("http://a.local", "real.json");
             fs::create_symlink(h.home_ / ".zanto/real.json", h.home_ / ".zanto/appconfig.json");
             h.stations(station("S1", "n", "a.local"));
         },
         ""},
        {"no configuration", [](ZantoHome& h) { h.stations(station("S1", "n", "a.local")); }, kConfigMissing},
        {"dangling link is absent: second used",
         [](ZantoHome& h) {
             // The link itself exists but its target does not. That counts as absent, unlike a
             // folder in the same place, which is an error.
             fs::create_symlink(h.home_ / "nowhere", h.home_ / ".zanto/appconfig.json");
             h.config("http://a.local", "app/appconfig.json");
             h.stations(station("S1", "n", "a.local"));
         },
         ""},
        {"configuration is a folder",
         [](ZantoHome& h) { fs::create_directory(h.home_ / ".zanto/appconfig.json"); },
         "Zanto-Serverkonfiguration ungültig oder zu groß."},
        {"configuration over 1 MiB",
         [](ZantoHome& h) { h.write("appconfig.json", std::string(1048577, ' ')); },
         "Zanto-Serverkonfiguration ungültig oder zu groß."},
        {"configuration not UTF-8",
         [](ZantoHome& h) { h.write("appconfig.json", "{\"serverUrl\":\"http://a\xe4.local\"}"); },
         "Zanto-Serverkonfiguration nicht lesbar."},
        {"station file missing is reported before a bad server URL",
         [](ZantoHome& h) { h.config("http://user@a.local"); },
         "Zanto-Stationsdatei fehlt. Zanto auf diesem Arbeitsplatz einmal starten."},
        {"station file is a folder",
         [](ZantoHome& h) {
             h.config("http://a.local");
             fs::create_directory(h.home_ / ".zanto/app/stationen.xml");
         },
         "Stationsdatei ungültig oder zu groß."},
        {"station file over 64 KiB",
         [](ZantoHome& h) {
             h.config("http://a.local");
             // The XML is valid and only followed by spaces, so nothing but the size can be the
             // reason for the refusal.
             h.write("app/stationen.xml", wrap(station("S1", "n", "a.local")) + std::string(65536, ' '));
         },
         "Stationsdatei ungültig oder zu groß."},
        {"station file not UTF-8",
         [](ZantoHome& h) {
             h.config("http://a.local");
             // The byte E4 followed by "h" is not a valid UTF-8 sequence, though it would be an
             // umlaut in Latin-1.
             h.write("app/stationen.xml", wrap(station("S1", "Z\xe4hler", "a.local")));
         },
         "Zanto-Stationsdatei nicht lesbar."},
        {"bad server URL before XML errors",
         [](ZantoHome& h) {
             h.config("http://a.local/?x");
             // The doctype would be an error too, but the query in the server URL has to be
             // reported first. The next case uses the same XML with a good URL and gets the
             // doctype text.
             h.write("app/stationen.xml", "<!DOCTYPE x><x/>");
         },
         kServerInvalid},
        {"XML error", [](ZantoHome& h) {
             h.config("http://a.local");
             h.write("app/stationen.xml", "<!DOCTYPE x><x/>");
         },
         kDoctype},
        {"no station for the server",
         [](ZantoHome& h) {
             h.config("http://a.local");
             h.stations(station("S1", "n", "b.local"));
         },
         kNoMatch},
        {"two stations for the server differing only in name",
         [](ZantoHome& h) {
             h.config("http://a.local");
             // Servers compare without regard to case, so both entries match. They differ in name,
             // so they are not duplicates, and no choice is made between them.
             h.stations(station("S1", "n", "a.local") + station("S1", "m", "A.LOCAL"));
         },
         kAmbiguous},
        {"identical stations count once",
         [](ZantoHome& h) {
             h.config("http://a.local");
             h.stations(station("S1", "n", "a.local") + station("S1", "n", "a.local"));
         },
         ""},
    };
    for (const auto& c : cases) {
        // SetUp runs once for the whole test and not for each case, so files and links of the case
        // before would otherwise still be there.
        fs::remove_all(home_ / ".zanto");
        fs::create_directories(home_ / ".zanto/app");
        c.setup(*this);
        auto r = station::local();
        EXPECT_EQ(r.error, c.error) << c.what;
        if (c.error.empty()) {
            // Stops before the first element is read if the list is empty.
            ASSERT_EQ(r->size(), 1u) << c.what;
            EXPECT_EQ((*r)[0].id, "S1") << c.what;
        }
    }
}

TEST_F(ZantoHome, HomeMustBeSetAndAbsolute) {
    // TearDown puts HOME back and removes the folder by the saved path, so this test may change
    // the variable freely.
    unsetenv("HOME");
    EXPECT_EQ(station::local().error, "Zanto-Benutzerverzeichnis nicht verfügbar.");
    setenv("HOME", "relative/home", 1);
    EXPECT_EQ(station::local().error, "Zanto-Benutzerverzeichnis nicht verfügbar.");
}

// Runs `check` in a child process without root's right to read anything
// (as the unprivileged user "nobody" when the tests run as root, as in CI);
// answers whether the child reported success.
bool as_unprivileged(const std::function<bool()>& check) {
    // A child is needed because a process that has given up root cannot take it back, and later
    // tests still need their rights. Failed expectations in the child would not reach the parent,
    // so the check answers with a bool.
    pid_t pid = fork();
    if (pid == 0) {
        if (geteuid() == 0) {
            // The order matters: once the user id is changed, the process may no longer change its
            // groups. If a step fails, the child ends with 3, which counts as failure, instead of
            // running the check with too many rights.
            if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
        }
        // _exit leaves out the exit handlers and stream flushing inherited from the test process,
        // which would otherwise run a second time here.
        _exit(check() ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal has no exit code and counts as failed.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(ZantoHome, UnreadableFilesAndFolders) {
    config("http://a.local");
    // A second, readable configuration is present throughout, so falling back to it after an
    // unreadable first one would show as a different result.
    config("http://a.local", "app/appconfig.json");
    stations(station("S1", "n", "a.local"));
    fs::permissions(home_ / ".zanto/app/stationen.xml", fs::perms::none);
    EXPECT_TRUE(as_unprivileged([] { return station::local().error == "Zanto-Stationsdatei nicht lesbar."; }));

    // Makes the station file readable again so that only the configuration is at fault next. The
    // right for others serves a child running as nobody, the owner's right one that keeps the user
    // of the tests.
    fs::permissions(home_ / ".zanto/app/stationen.xml", fs::perms::owner_read | fs::perms::others_read);
    fs::permissions(home_ / ".zanto/appconfig.json", fs::perms::none);
    EXPECT_TRUE(as_unprivileged([] { return station::local().error == "Zanto-Serverkonfiguration nicht lesbar."; }));

    // A folder without search permission: the first configuration's metadata
    // fails for another reason than absence, so the second is not tried.
    fs::permissions(home_ / ".zanto/appconfig.json", fs::perms::owner_read | fs::perms::others_read);
    fs::permissions(home_ / ".zanto", fs::perms::owner_all | fs::perms::others_read);
    EXPECT_TRUE(as_unprivileged([] { return station::local().error == kConfigMissing; }));
}

}  // namespace

}  // namespace station_test
