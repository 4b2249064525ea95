/*
 * Checks that XML read into the tree keeps its namespaces, text and attributes, and that writing
 * it back gives text that can be read again. One sample reply feeds both the reading test and the
 * marshalling test, and each of them parses its own copy, so edits in one do not reach the other.
 * The remaining cases use short inline documents for refusals, escaping and odd names.
 */
#include "internal/control/xml.hpp"

#include <gtest/gtest.h>

namespace orvane::control {
namespace {

// The lookups depend on its shape: no default namespace is declared, so Plain resolves to an empty
// one, and Name occurs under two prefixes, so document order decides which is found first.
constexpr char kReply[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<env:Envelope xmlns:env="http://www.w3.org/2003/05/soap-envelope" xmlns:tr2="http://www.onvif.org/ver20/media/wsdl"
              xmlns:tt="http://www.onvif.org/ver10/schema">
  <env:Body>
    <tr2:GetProfilesResponse>
      <tr2:Profiles token="Profile_1" fixed="true">
        <tr2:Name>mainStream</tr2:Name>
        <tr2:Configurations>
          <tr2:VideoEncoder token="VE_1" GovLength="50" tt:Extra="x">
            <tt:Name> enc &amp; co </tt:Name>
            <tt:Resolution><tt:Width>1920</tt:Width><tt:Height>1080</tt:Height></tt:Resolution>
            <Plain>no namespace</Plain>
          </tr2:VideoEncoder>
        </tr2:Configurations>
      </tr2:Profiles>
      <tr2:Profiles token="Profile_2"><tr2:Name>sub</tr2:Name></tr2:Profiles>
    </tr2:GetProfilesResponse>
  </env:Body>
</env:Envelope>)";

TEST(Xml, ReadsNamespacesTextAndAttributes) {
  auto root = ReadXml(kReply);
  ASSERT_TRUE(root) << root.error().what();
  EXPECT_EQ(root->Name.Space, "http://www.w3.org/2003/05/soap-envelope");
  EXPECT_EQ(root->Name.Local, "Envelope");
  const XmlNode* body = root->Child("Body");
  ASSERT_NE(body, nullptr);
  // Children holds elements only; the line breaks between tags go to Text, so index 0 is
  // GetProfilesResponse.
  auto profiles = body->Children[0].ChildrenNamed("Profiles");
  ASSERT_EQ(profiles.size(), 2u);
  EXPECT_EQ(profiles[1]->Attr("token"), "Profile_2");
  const XmlNode* enc = Descendant(*root, "VideoEncoder");
  ASSERT_NE(enc, nullptr);
  EXPECT_EQ(enc->Name.Space, "http://www.onvif.org/ver20/media/wsdl");
  EXPECT_EQ(enc->Attr("GovLength"), "50");
  // Index 2 is tt:Extra: attributes keep document order, and a prefix on an attribute is resolved
  // to its URI just as for elements.
  EXPECT_EQ(enc->Attrs[2].Name.Space, "http://www.onvif.org/ver10/schema");
  EXPECT_EQ(enc->Child("Name")->Text, " enc & co ");
  EXPECT_EQ(enc->Child("Name")->TrimmedText(), "enc & co");
  EXPECT_EQ(enc->Child("Plain")->Name.Space, "");
  // Depth-first in document order: the first Name is the profile's, not the encoder's.
  EXPECT_EQ(Descendant(*root, "Name")->TrimmedText(), "mainStream");
  EXPECT_EQ(Descendant(*profiles[0], "Width")->TrimmedText(), "1920");
  EXPECT_EQ(Descendant(*enc, "VideoEncoder"), nullptr);  // never the node itself
  EXPECT_EQ(Descendant(*root, "Missing"), nullptr);
}

TEST(Xml, RefusesWhatIsNotXMLAndNestingPastTheLimit) {
  EXPECT_FALSE(ReadXml("{\"json\": true}"));
  EXPECT_FALSE(ReadXml("<a><b></a>"));
  EXPECT_FALSE(ReadXml(""));
  // The root counts as depth 1, so nested(256) just reaches kMaxXmlDepth and passes, while 257 is
  // refused.
  const auto nested = [](int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += "<a>";
    for (int i = 0; i < depth; ++i) s += "</a>";
    return s;
  };
  EXPECT_TRUE(ReadXml(nested(kMaxXmlDepth)));
  EXPECT_FALSE(ReadXml(nested(kMaxXmlDepth + 1)));
  EXPECT_FALSE(ReadXml(nested(1000000)));  // a million deep: refused, no stack overflow
}

TEST(Xml, Escape) {
  struct Case {
    std::string in, out;
  };
  // The last two rows are a pair: a lone 0xFF byte becomes U+FFFD, while a U+FFFD already present
  // as three bytes passes through unchanged.
  const Case cases[] = {
      {"a&b<c>d\"e'f", "a&amp;b&lt;c&gt;d&#34;e&#39;f"},
      {"tab\tnl\ncr\r", "tab&#x9;nl&#xA;cr&#xD;"},
      {"ctl\x01x", "ctl\xEF\xBF\xBDx"},
      {"bad\xff utf8", "bad\xEF\xBF\xBD utf8"},
      {"ok \xC3\xBC \xEF\xBF\xBD", "ok \xC3\xBC \xEF\xBF\xBD"},
  };
  for (const Case& c : cases) EXPECT_EQ(XmlEscape(c.in), c.out) << c.in;
}

TEST(Xml, MarshalWritesNamespacesAsXmlnsOnly) {
  auto root = ReadXml(kReply);
  ASSERT_TRUE(root);
  XmlNode* enc = Descendant(*root, "VideoEncoder");
  ASSERT_TRUE(enc->SetAttr("GovLength", "25"));
  EXPECT_FALSE(enc->SetAttr("Missing", "1"));
  Descendant(*enc, "Width")->SetText("1280");
  enc->Name.Local = "Configuration";
  // The enclosing space equals the element's own, so no xmlns is written on it. Name and
  // Resolution differ and declare theirs, Width inherits from Resolution, and Plain needs xmlns=""
  // to leave the outer namespace. tt:Extra is dropped as a prefixed attribute.
  EXPECT_EQ(Marshal(*enc, "http://www.onvif.org/ver20/media/wsdl"),
            "<Configuration token=\"VE_1\" GovLength=\"25\">"
            "<Name xmlns=\"http://www.onvif.org/ver10/schema\">enc &amp; co</Name>"
            "<Resolution xmlns=\"http://www.onvif.org/ver10/schema\"><Width>1280</Width><Height>1080</Height></Resolution>"
            "<Plain xmlns=\"\">no namespace</Plain>"
            "</Configuration>");
  // Found by fuzzing: names whose local part could not stand alone stay whole, so what is written reads again.
  struct Odd {
    const char* in;
    const char* out;
  };
  for (const Odd& o : {Odd{"<x: :=\"2\" a:=\"3\"/>", "<x: :=\"2\" a:=\"3\"></x:>"},
                       Odd{"<sB:./>", "<sB:.></sB:.>"}, Odd{"<a:b:c/>", "<a:b:c></a:b:c>"}}) {
    SCOPED_TRACE(o.in);
    auto odd = ReadXml(o.in);
    ASSERT_TRUE(odd);
    EXPECT_EQ(Marshal(*odd, ""), o.out);
    EXPECT_TRUE(ReadXml(Marshal(*odd, "")));
  }
  // The xmlns:x declaration is dropped and comes back as a plain xmlns on a; b has no namespace,
  // so it must reset it.
  auto empty = ReadXml("<x:a xmlns:x=\"urn:x\" y=\"&lt;\"><b/></x:a>");
  ASSERT_TRUE(empty);
  EXPECT_EQ(Marshal(*empty, ""), "<a xmlns=\"urn:x\" y=\"&lt;\"><b xmlns=\"\"></b></a>");
}

}  // namespace
}  // namespace orvane::control
