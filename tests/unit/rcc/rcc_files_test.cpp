// The listing, the actions page, and the file operations of the Remote Control Centre, inside the
// drives and at their boundary.
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/dos/dos_file.h"
#include "tests/unit/rcc/rcc_fixture.h"

namespace {

// Sets a host entry's modification time to a local time.
void Stamp(const std::string& host, int year, int month, int day, int hour, int minute) {
    struct tm t = {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_isdst = -1;
    struct utimbuf times = {mktime(&t), mktime(&t)};
    ASSERT_EQ(utime(host.c_str(), &times), 0) << host;
}

std::string Drive(char letter) {
    return std::string("  <TD><A HREF=\"/cgi-bin/rcc?ACTION=dir&PATH=") + letter + ":\\\">\n    " + letter +
           ":</A>\n  </TD>\n";
}

// The listing's lines down to the entries, for the given drives and directory.
std::string ListingHead(const std::string& drives, const std::string& full) {
    return "<FONT FACE=Arial SIZE=+2>\n<TABLE WIDTH=640>\n" + drives + "</TABLE>\n</FONT>\n" +
           RccTest::Text(0, full) + "<TABLE WIDTH=640 CELLSPACING=0 BORDER=0><TR><TD>\n" +
           RccTest::Form("upload+file", full, 1) + "</TD><TD>\n" + RccTest::Form("new+directory", full, 2) +
           "</TD></TR></TABLE>\n<PRE>\n";
}

std::string Actions(const std::string& full, const std::string& name) {
    return " <A HREF=\"/cgi-bin/rcc?ACTION=act&PATH=" + full + name +
           "\"><IMG SRC=\"/act.gif\" ALT=\"Actions\" BORDER=0 WIDTH=12 HEIGHT=12></A>";
}

class RccFiles : public RccTest {
protected:
    bool Listing(const std::string& page, const std::string& full) {
        std::string head = ListingHead(Drive('C'), full);
        return page.compare(0, head.size(), head) == 0 && page.size() >= 8 &&
               page.compare(page.size() - 8, 8, "]</PRE>\n") == 0;
    }
};

TEST_F(RccFiles, ListingShowsDrivesEntriesSizesAndFreeSpace) {
    File("DIR/BIG.BIN", std::string(1234567, 'b'));
    File("DIR/Short.txt", "abc");
    File("DIR/SUB/x", "");
    File("OTHER/x", "");
    File("DIR/.hidden", "");
    Stamp(HostPath("DIR/BIG.BIN"), 2001, 12, 25, 8, 30);
    Stamp(HostPath("DIR/Short.txt"), 1999, 1, 2, 23, 5);
    Stamp(HostPath("DIR/SUB"), 2026, 3, 14, 10, 0);
    // B: exists but is never offered; D: is.
    DosMapDrive('B', HostPath("OTHER").c_str());
    DosMapDrive('D', HostPath("OTHER").c_str());
    const std::string full = "C:\\DIR\\";
    std::string expected =
        ListingHead(Drive('C') + Drive('D'), "C:\\DIR") +
        " <A HREF=\"/cgi-bin/rcc?ACTION=dir&PATH=C:\\DIR\\\\..\"><IMG SRC=\"/updir.gif\" ALT=\"Parent directory\" "
        "BORDER=0 WIDTH=32 HEIGHT=24></A>\n" +
        // The size right-aligned in 12 columns, after the name padded to 13.
        Actions(full, "BIG.BIN") + " <A HREF=\"/cgi-bin/rcc?ACTION=Download&PATH=C:\\DIR\\BIG.BIN\">BIG.BIN</A>      " +
        "   1,234,567  12/25/2001    8:30\n" +
        Actions(full, "Short.txt") + " <A HREF=\"/cgi-bin/rcc?ACTION=Download&PATH=C:\\DIR\\Short.txt\">Short.txt</A>    " +
        "           3   1/02/1999   23:05\n" +
        Actions(full, "SUB") + " <A HREF=\"/cgi-bin/rcc?ACTION=dir&PATH=C:\\DIR\\SUB\">SUB</A>          " +
        "[DIR]          3/14/2026   10:00\n";
    std::string page = Page("ACTION=dir&PATH=c:/dir");
    ASSERT_EQ(page.substr(0, expected.size()), expected);
    // The free space line closes the listing: digits grouped by commas.
    std::string rest = page.substr(expected.size());
    ASSERT_GE(rest.size(), 14u);
    EXPECT_EQ(rest.substr(0, 5), "[T10 ");
    EXPECT_EQ(rest.substr(rest.size() - 8), "]</PRE>\n");
    for (size_t i = 5; i < rest.size() - 8; i++) EXPECT_TRUE(isdigit(rest[i]) || rest[i] == ',') << rest;
    DosMapDrive('B', nullptr);
    DosMapDrive('D', nullptr);
}

TEST_F(RccFiles, AnEmptyPathListsTheCurrentDirectoryAndCancelListsTheParent) {
    EXPECT_TRUE(Listing(Page("ACTION=dir&PATH="), "C:\\"));
    File("DIR/A.TXT", "a");
    EXPECT_TRUE(Listing(Page("ACTION=cancel&PATH=C:\\DIR\\A.TXT"), "C:\\DIR"));
}

TEST_F(RccFiles, ActionsPageOffersRenameAndDeleteForFilesAndDirectories) {
    File("DIR/A.TXT", "a");
    EXPECT_EQ(Page("ACTION=act&PATH=c:\\dir\\a.txt"),
              "<font face=Arial size=+1>C:\\DIR\\A.TXT</font><P>\n" + Form("rename+form", "C:\\DIR\\A.TXT", 22) +
                  Form("delete", "C:\\DIR\\A.TXT", 4) + Form("dir", "C:\\DIR", 7));
    EXPECT_EQ(Page("ACTION=act&PATH=C:\\DIR"), "<font face=Arial size=+1>C:\\DIR</font><P>\n" +
                                                   Form("rename+form", "C:\\DIR", 23) +
                                                   Form("delete+directory", "C:\\DIR", 5) + Form("dir", "C:\\", 7));
    EXPECT_EQ(Page("ACTION=act&PATH=C:\\DIR\\NONE"), Message(Text(30, "C:\\DIR\\NONE"), "File not found", "C:\\DIR"));
    // A path DOS cannot take (a ":" inside) has no true name.
    EXPECT_EQ(Page("ACTION=act&PATH=C:\\a:b"), Message(Text(30, "C:\\a:b"), "Path not found", "C:\\"));
}

// The upload form posts a multipart form with the file field of text 27 to the Centre's upload.
TEST_F(RccFiles, UploadFormPostsToTheUploadAction) {
    std::string form = Form("upload", "C:\\DIR", 8, "[T27 %s]");
    form.replace(0, form.find('\n') + 1, "<FORM ENCTYPE=\"multipart/form-data\" ACTION=/cgi-bin/rcc METHOD=POST>\n");
    EXPECT_EQ(Page("ACTION=upload+file&PATH=C:\\DIR"), Text(3, "C:\\DIR") + form + Form("dir", "C:\\DIR", 7));
}

TEST_F(RccFiles, MakeDirectoryAndItsRefusals) {
    File("DIR/A.TXT", "a");
    EXPECT_EQ(Page("ACTION=new+directory&PATH=c:\\dir"),
              Text(0, "C:\\DIR") + Text(13) +
                  Form("mkdir", "C:\\DIR", 6, "  <INPUT TYPE=\"text\" SIZE=14 NAME=\"path2\"><BR>\n") +
                  Form("dir", "C:\\DIR", 7));
    EXPECT_TRUE(Listing(Page("ACTION=mkdir&PATH=C:\\DIR&PATH2=New"), "C:\\DIR"));
    EXPECT_TRUE(HostExists("DIR/New"));
    // Already there; no name at all; a name too long for a DOS path.
    std::string page = Page("ACTION=mkdir&PATH=C:\\DIR&PATH2=NEW");
    EXPECT_EQ(page.rfind("<font face=Arial size=+1>" + Text(14, "C:\\DIR\\NEW") + " - ", 0), 0u) << page;
    EXPECT_EQ(Page("ACTION=mkdir&PATH=C:\\DIR&PATH2="), Message(Text(14, "C:\\DIR\\"), "Path not found", "C:\\DIR"));
    EXPECT_EQ(Page("ACTION=mkdir&PATH=C:\\DIR"), Message(Text(14, "C:\\DIR\\"), "Path not found", "C:\\DIR"));
    const std::string name = std::string(60, 'N');
    EXPECT_EQ(Page("ACTION=mkdir&PATH=C:\\DIR&PATH2=" + name),
              Message(Text(14, "C:\\DIR\\" + name.substr(0, 56)), "Path not found", "C:\\DIR"));
    EXPECT_FALSE(HostExists("DIR/" + name.substr(0, 56)));
}

TEST_F(RccFiles, DeleteAndRemoveShowTheParentOrSayWhy) {
    File("DIR/A.TXT", "a");
    File("DIR/FULL/x", "x");
    File("DIR/EMPTY/.keep", "");
    unlink(HostPath("DIR/EMPTY/.keep").c_str());
    EXPECT_EQ(Page("ACTION=delete&PATH=C:\\DIR\\NONE.TXT"),
              Message(Text(11, "C:\\DIR\\NONE.TXT"), "File not found", "C:\\DIR"));
    EXPECT_EQ(Page("ACTION=delete&PATH=C:\\DIR\\FULL"), Message(Text(11, "C:\\DIR\\FULL"), "Access denied", "C:\\DIR"));
    EXPECT_TRUE(Listing(Page("ACTION=delete&PATH=C:\\DIR\\A.TXT"), "C:\\DIR"));
    EXPECT_FALSE(HostExists("DIR/A.TXT"));
    std::string page = Page("ACTION=delete+directory&PATH=C:\\DIR\\FULL");
    EXPECT_EQ(page.rfind("<font face=Arial size=+1>" + Text(12, "C:\\DIR\\FULL") + " - ", 0), 0u) << page;
    EXPECT_TRUE(HostExists("DIR/FULL/x"));
    EXPECT_TRUE(Listing(Page("ACTION=delete+directory&PATH=C:\\DIR\\EMPTY"), "C:\\DIR"));
    EXPECT_FALSE(HostExists("DIR/EMPTY"));
}

TEST_F(RccFiles, RenameNeverReplacesAndWantsANewName) {
    File("DIR/A.TXT", "a");
    File("DIR/B.TXT", "b");
    EXPECT_EQ(Page("ACTION=rename+form&PATH=c:\\dir\\a.txt"),
              "<font face=Arial size=+1>C:\\DIR\\A.TXT</font><P>" + Text(25) +
                  Form("rename", "C:\\DIR\\A.TXT", 24, "[T29 %s]") + Form("dir", "C:\\DIR", 7));
    // Without the box an existing target is named first; with it, DOS's rename still refuses.
    EXPECT_EQ(Page("ACTION=rename&PATH=C:\\DIR\\A.TXT&PATH2=b.txt"),
              Text(28, "C:\\DIR\\b.txt") + Message(Text(26, "C:\\DIR\\A.TXT"), nullptr, "C:\\DIR"));
    EXPECT_EQ(Page("ACTION=rename&PATH=C:\\DIR\\A.TXT&PATH2=b.txt&overwrite=YES"),
              Message(Text(26, "C:\\DIR\\A.TXT"), "File exists", "C:\\DIR"));
    EXPECT_EQ(Page("ACTION=rename&PATH=C:\\DIR\\A.TXT&PATH2="),
              Message(Text(26, "C:\\DIR\\A.TXT"), "Path not found", "C:\\DIR"));
    EXPECT_EQ(HostFile("DIR/A.TXT"), "a");
    EXPECT_EQ(HostFile("DIR/B.TXT"), "b");
    EXPECT_TRUE(Listing(Page("ACTION=rename&PATH=C:\\DIR\\A.TXT&PATH2=C.TXT"), "C:\\DIR"));
    EXPECT_EQ(HostFile("DIR/C.TXT"), "a");
    EXPECT_FALSE(HostExists("DIR/A.TXT"));
}

// An upload as the registry hands it over after POST: the form's fields, the file field with the
// client's file name, and the temporary file POST wrote.
std::string Upload(const std::string& dir, const std::string& client, const std::string& temporary,
                   bool overwrite = false) {
    return "action=upload&path=" + dir + (overwrite ? "&overwrite=YES" : "") + "&uploadname;&filename=" + client +
           "=&$File=" + temporary;
}

TEST_F(RccFiles, UploadMovesOrCopiesTheTemporaryFileUnderItsBaseName) {
    File("DIR/OLD.TXT", "old");
    File("WEB/uploadok.htm", "<p>stored</p>");
    File("WEB/uploadfl.htm", "<p>failed</p>");
    File("OTHER/.keep", "");
    DosMapDrive('D', HostPath("OTHER").c_str());
    struct Row {
        std::string client;     // the file name the browser sent
        std::string dir;
        bool overwrite;
        std::string page;
        std::string stored;     // host path that holds the upload afterwards, empty for none
    };
    const Row rows[] = {
        // Any directory the browser sent goes, after "\", "/" or ":".
        {"C:\\docs\\new.txt", "C:\\DIR", false, "<p>stored</p>", "DIR/new.txt"},
        {"../../up.txt", "C:\\DIR\\", false, "<p>stored</p>", "DIR/up.txt"},
        {"a:b.txt", "C:\\DIR", false, "<p>stored</p>", "DIR/b.txt"},
        // Another drive than the temporary file's: copied.
        {"far.txt", "D:\\", false, "<p>stored</p>", "OTHER/far.txt"},
        // An existing file stays without the box and is replaced with it.
        {"old.txt", "C:\\DIR", false, Text(28, "C:\\DIR\\old.txt") + "<p>failed</p>", ""},
        {"old.txt", "C:\\DIR", true, "<p>stored</p>", "DIR/old.txt"},
        // No name left to store under.
        {"C:\\docs\\", "C:\\DIR", false, "<p>failed</p>", ""},
    };
    for (const Row& r : rows) {
        File("TMP/TMP7.$$$", "uploaded " + r.client);
        EXPECT_EQ(Page(Upload(r.dir, r.client, "C:\\TMP\\TMP7.$$$", r.overwrite)), r.page) << r.client;
        EXPECT_FALSE(HostExists("TMP/TMP7.$$$")) << r.client;
        if (!r.stored.empty()) {
            EXPECT_EQ(HostFile(r.stored), "uploaded " + r.client) << r.client;
        }
    }
    EXPECT_FALSE(HostExists("DIR/OLD.TXT"));   // replaced by the spelling the upload gave
    DosMapDrive('D', nullptr);
}

TEST_F(RccFiles, UploadWithoutTemplatesShowsTheListingOrTheFailureText) {
    File("DIR/.keep", "");
    File("TMP/TMP1.$$$", "x");
    EXPECT_TRUE(Listing(Page(Upload("C:\\DIR", "x.txt", "C:\\TMP\\TMP1.$$$")), "C:\\DIR"));
    File("TMP/TMP1.$$$", "x");
    EXPECT_EQ(Page(Upload("C:\\NONE", "x.txt", "C:\\TMP\\TMP1.$$$")),
              Message(Text(15, "C:\\NONE"), "Path not found", "C:\\NONE"));
    EXPECT_FALSE(HostExists("TMP/TMP1.$$$"));
    // Too long to take apart: the page of text 16, and the temporary file goes all the same.
    File("TMP/TMP2.$$$", "x");
    EXPECT_EQ(Page(Upload("C:\\DIR", std::string(130, 'n'), "C:\\TMP\\TMP2.$$$")), Text(16));
    EXPECT_FALSE(HostExists("TMP/TMP2.$$$"));
    // Not the shape an upload has: nothing is touched.
    EXPECT_EQ(Page("ACTION=upload&PATH=C:\\DIR&uploadname;&filename=x.txt="),
              Message(Text(15, "C:\\DIR"), nullptr, "C:\\DIR"));
}

// No query reaches a host file outside the drive, also through a symbolic link inside it.
TEST_F(RccFiles, NothingOutsideTheDriveIsReadListedChangedOrMade) {
    std::string outside = std::string(platform.DriveDir()) + "-outside";
    ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
    ASSERT_EQ(system(("printf secret > " + outside + "/SECRET").c_str()), 0);
    ASSERT_EQ(symlink(outside.c_str(), HostPath("OUT").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/SECRET").c_str(), HostPath("FILEOUT").c_str()), 0);
    File("DIR/A.TXT", "a");
    const char* queries[] = {
        "ACTION=download&PATH=C:\\OUT\\SECRET",
        "ACTION=download&PATH=C:\\FILEOUT",
        "ACTION=download&PATH=C:\\..\\..\\..\\etc\\passwd",
        "ACTION=dir&PATH=C:\\OUT",
        "ACTION=act&PATH=C:\\OUT\\SECRET",
        "ACTION=delete&PATH=C:\\OUT\\SECRET",
        "ACTION=delete&PATH=C:\\FILEOUT",
        "ACTION=delete+directory&PATH=C:\\OUT",
        "ACTION=rename&PATH=C:\\OUT\\SECRET&PATH2=STOLEN",
        "ACTION=rename&PATH=C:\\DIR\\A.TXT&PATH2=..\\OUT\\PLANTED",
        "ACTION=rename&PATH=C:\\FILEOUT&PATH2=MOVED",
        "ACTION=mkdir&PATH=C:\\OUT&PATH2=MADE",
        "ACTION=mkdir&PATH=C:\\&PATH2=..\\..\\MADE",
        "action=upload&path=C:\\OUT&uploadname;&filename=x=&$File=C:\\DIR\\A.TXT",
        "action=upload&path=C:\\DIR&uploadname;&filename=y=&$File=C:\\OUT\\SECRET",
        "action=upload&path=C:\\DIR&overwrite=YES&uploadname;&filename=z=&$File=C:\\FILEOUT",
    };
    for (const char* q : queries) {
        std::string reply = Get(q);
        EXPECT_EQ(reply.find("secret"), std::string::npos) << q;
    }
    std::string listing;
    ASSERT_EQ(system(("ls -a " + outside + " > " + HostPath("listing")).c_str()), 0);
    EXPECT_EQ(HostFile("listing"), ".\n..\nSECRET\n");
    EXPECT_EQ(HostFile("FILEOUT"), "secret");
    // Nothing was taken in from outside; ".." above the root stays at the root.
    EXPECT_FALSE(HostExists("STOLEN") || HostExists("MOVED"));
    EXPECT_TRUE(HostExists("MADE"));
    unlink((outside + "/SECRET").c_str());
    rmdir(outside.c_str());
}

}  // namespace

namespace {

// Host names that HTML or a query would take apart reach the page escaped, and their links lead
// back to them; what a query brings is never markup on the page.
TEST_F(RccFiles, OddNamesAreEscapedInThePageAndTheirLinksStillWork) {
    File("DIR/A&B <i>%.TXT", "odd");
    std::string page = Page("ACTION=dir&PATH=C:\\DIR");
    const std::string link = "/cgi-bin/rcc?ACTION=Download&PATH=C:\\DIR\\A%26B%20%3Ci%3E%25.TXT";
    EXPECT_NE(page.find("<A HREF=\"" + link + "\">A&amp;B &lt;i&gt;%.TXT</A>"), std::string::npos) << page;
    EXPECT_NE(Get(link.substr(strlen("/cgi-bin/rcc?"))).find("\r\n\r\nodd"), std::string::npos);
    EXPECT_EQ(Page("ACTION=%3Cscript%3E&PATH=x"), Text(19, "&lt;script&gt;"));
    EXPECT_EQ(Page("ACTION=act&PATH=C:\\%3Cb%3E"), Message(Text(30, "C:\\&lt;B&gt;"), "File not found", "C:\\"));
}

}  // namespace
