// Stand-ins for the structured feed parsers whose sources are not in the tree yet: they decline
// every file, so the build and the other formats keep working.
#include "feed_sink.h"

namespace ioc {
#ifndef ZQNIOC_HAVE_STIX
ParseResult ParseStix(std::string_view, std::string_view, FeedSink&, ParseError&) { return ParseResult::NotMine; }
#endif
#ifndef ZQNIOC_HAVE_OPENIOC
ParseResult ParseOpenIoc(std::string_view, std::string_view, FeedSink&, ParseError&) { return ParseResult::NotMine; }
#endif
#ifndef ZQNIOC_HAVE_MISP
ParseResult ParseMisp(std::string_view, std::string_view, FeedSink&, ParseError&) { return ParseResult::NotMine; }
#endif
}  // namespace ioc
