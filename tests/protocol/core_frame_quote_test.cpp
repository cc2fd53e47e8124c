// The one quote of a frame in a log line: the Password value masked in every
// form, the content of each UDataEx element hidden while user data may not be
// logged, and the cut at the line's bound made after the masking.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "protocol/ProtocolLog.h"
#include "settings/Configuration.h"

namespace {

// Feeds raw frame texts to quoteFrame() and compares the whole quoted line with the expected one.
// The table tests go through expectQuotes(), which initialises the process-wide cfg once and then
// sets the user-data switch before each quote, so one table can mix both settings in any order.
// The last test calls quoteFrame() itself, because it checks the length and not a whole text.
// kHidden must match the notice letter for letter, since the expected lines are built from it.
const std::string kHidden = "user data not logged per configuration value of log_print_udata = false";

// The texts are std::string and not char pointers so that a frame holding a zero byte keeps its
// full length.
struct QuoteCase {
    const char* udata; // log_print_udata as set before the quote
    std::string in;
    std::string out;
};

void expectQuotes(const std::vector<QuoteCase>& cases) {
    cfg.init();
    for (const QuoteCase& c : cases) {
        cfg.setLogPrintUData(c.udata);
        // The size is passed along with the pointer, so a zero byte inside the frame does not end
        // the quote.
        EXPECT_EQ(quoteFrame(c.in.data(), c.in.size()), c.out) << c.in;
    }
}

// The mask is eight asterisks whatever the value's length, even for an empty one, so the line does
// not tell how long a password is. A value runs to its own closing quote, past &quot; and &apos;,
// and an unterminated one is masked to the end of the frame with no quote added. Password as a
// value, not a name, changes nothing.
TEST(FrameQuote, PasswordsAndUserDataAreMasked) {
    expectQuotes({
        {"true", "<AgentLogin Password=\"s3cret\" Queue=\"q\"/>",
         "<AgentLogin Password=\"********\" Queue=\"q\"/>"},
        {"true", "<AgentLogin Password=\"a&quot;b&apos;c\" Queue=\"q\"/>",
         "<AgentLogin Password=\"********\" Queue=\"q\"/>"},
        {"true", "<AgentLogin Password='x&apos;y'/>", "<AgentLogin Password='********'/>"},
        {"true", "<AgentLogin Password = \"\"/>", "<AgentLogin Password = \"********\"/>"},
        {"true", "<A><Password>abc</Password></A>", "<A><Password>********</Password></A>"},
        {"true", "<A Password=\"unterminated", "<A Password=\"********"},
        {"true", "<NoSecret Value=\"Password\"/>", "<NoSecret Value=\"Password\"/>"},
        {"true", "<OneStepXfer><UDataEx><Node Name=\"k\" Val=\"v\" /></UDataEx></OneStepXfer>",
         "<OneStepXfer><UDataEx><Node Name=\"k\" Val=\"v\" /></UDataEx></OneStepXfer>"},
        {"false",
         "<OneStepXfer DestDN=\"4000\"><UDataEx><Node Name=\"k\" Val=\"v\" /></UDataEx></OneStepXfer>",
         "<OneStepXfer DestDN=\"4000\"><UDataEx>" + kHidden + "</UDataEx></OneStepXfer>"},
        {"false", "<UDataResp><UDataEx><N V='1'/></UDataEx><X/><UDataEx><N V='2'/></UDataEx></UDataResp>",
         "<UDataResp><UDataEx>" + kHidden + "</UDataEx><X/><UDataEx>" + kHidden + "</UDataEx></UDataResp>"},
        {"false", "<UDataSet><UDataEx/></UDataSet>", "<UDataSet><UDataEx/></UDataSet>"},
        {"false", "<UDataSet><UDataEx><Node Val=\"cut", "<UDataSet><UDataEx>" + kHidden},
        {"false", "<UDataSet><UDataEx", "<UDataSet><UDataEx " + kHidden},
    });
    // A null frame gives the empty text even when the length claims five bytes.
    EXPECT_EQ(quoteFrame(nullptr, 5), "");
}

// The finer points of both masks: which names and forms count, elements
// side by side, frames that end early, and the setting read at each call.
TEST(FrameQuote, MaskEdges) {
    // A name needs only to end in Password, so NewPassword is masked and PasswordHint is not; an
    // unquoted value stays. UDataExtra is hidden too, because its name begins with UDataEx. The
    // explicit counts 23 and 30 keep the zero byte inside the strings, which a plain literal would
    // end at; they differ by seven, as one character becomes eight.
    expectQuotes({
        {"true", "<A Password\t=\t'x' B=\"1\"/>", "<A Password\t=\t'********' B=\"1\"/>"},
        {"true", "<A Password=\"a\"/><B Password=\"bb\"/><C><Password>c</Password></C>",
         "<A Password=\"********\"/><B Password=\"********\"/><C><Password>********</Password></C>"},
        {"true", "<A NewPassword=\"n\"/>", "<A NewPassword=\"********\"/>"},
        {"true", "<A PasswordHint=\"h\"/>", "<A PasswordHint=\"h\"/>"},
        {"true", "<A Password=plain/>", "<A Password=plain/>"},
        {"true", "Password>abc</Password>", "Password>abc</Password>"},
        {"true", "<A><Password>abc", "<A><Password>********"},
        {"true", "<A Password=\"\"/>", "<A Password=\"********\"/>"},
        {"true", "<A Password=", "<A Password="},
        {"true", "Password", "Password"},
        {"true", "", ""},
        {"true", std::string("<A X=\"\0\" Password=\"p\"/>", 23),
         std::string("<A X=\"\0\" Password=\"********\"/>", 30)},
        {"true", "<S><UDataEx><Node Name=\"Password\" Val=\"v\"/></UDataEx></S>",
         "<S><UDataEx><Node Name=\"Password\" Val=\"v\"/></UDataEx></S>"},
        {"true", "<S><UDataEx><Node Password=\"v\"/></UDataEx></S>",
         "<S><UDataEx><Node Password=\"********\"/></UDataEx></S>"},
        {"false", "<S Password=\"p\"><UDataEx Count=\"1\"><Node Val=\"v\"/></UDataEx></S>",
         "<S Password=\"********\"><UDataEx Count=\"1\">" + kHidden + "</UDataEx></S>"},
        {"false", "<S><UDataExtra>x</UDataExtra></S>", "<S><UDataExtra>" + kHidden + "</UDataExtra></S>"},
        {"false", "<S><UDataEx/><UDataEx>v</UDataEx></S>",
         "<S><UDataEx/><UDataEx>" + kHidden + "</UDataEx></S>"},
        {"false", "<S><UDataEx></UDataEx></S>", "<S><UDataEx>" + kHidden + "</UDataEx></S>"},
        {"false", "<S/>", "<S/>"},
        {"no", "<S><UDataEx>v</UDataEx></S>", "<S><UDataEx>" + kHidden + "</UDataEx></S>"},
        {"TRUE", "<S><UDataEx>v</UDataEx></S>", "<S><UDataEx>v</UDataEx></S>"},
    });
}

TEST(FrameQuote, TheCutComesAfterTheMask) {
    cfg.init();
    cfg.setLogPrintUData("false");
    // The value lies past the bound and its element begins before it.
    std::string in = "<OneStepXfer>" + std::string(kFrameQuoteMax - 40, 'x') + "<UDataEx><Node Val=\"" +
                     std::string(100, 's') + "\"/></UDataEx></OneStepXfer>";
    // With M for the bound, the UDataEx tag ends at M-18 and the 71-character notice follows it,
    // so the masked text passes the bound by more than 53 and is cut inside the notice. Cutting
    // first and masking afterwards would give a line longer than M, which the size check catches.
    const std::string out = quoteFrame(in.data(), in.size());
    EXPECT_EQ(out.size(), kFrameQuoteMax);
    EXPECT_EQ(out.find("sss"), std::string::npos);
}

} // namespace
