// Parent-registry methods: getparentregistry, getparentalerts,
// getparentregistrysummary.

#include <map>

#include "consensus/registry.h"
#include "node/rpc/forms.h"
#include "node/rpc/methods.h"
#include "node/rpc/params.h"

namespace quarlex::rpc {

namespace {

json::Node registryEntryJSON(const consensus::RegistryEntry& e) {
  json::Node m = json::Node::Map();
  m.Set("tag", json::Node::String(tagString(e.Tag)));
  m.Set("parenthash", json::Node::String(e.ParentHash.String()));
  m.Set("parentprev", json::Node::String(e.ParentPrev.String()));
  m.Set("parentheight", json::Node::Int(e.ParentHeight));
  m.Set("qlxheight", json::Node::Int(e.QlxHeight));
  m.Set("qlxhash", json::Node::String(e.QlxHash.String()));
  return m;
}

// Answers in two shapes: an object of entry counts by tag when no parameter is given, and an array
// of entries when a tag is.
base::Result<json::Node> getparentregistry(Server& s, const Params& p) {
  if (auto st = argCount(p, 0, 2, "getparentregistry [tag] [count=100]"); !st) return base::Fail(st.error());
  const consensus::Registry& reg = s.backend().Chain->Registry();
  if (p.empty()) {
    json::Node m = json::Node::Map();
    for (const auto& tag : reg.Tags()) {
      m.Set(tagString(tag), json::Node::Int(static_cast<int64_t>(reg.Entries(tag).size())));
    }
    return m;
  }
  auto text = pString(p, 0);
  if (!text) return base::Fail(text.error());
  auto tag = tagFromString(*text);
  if (!tag) return base::Fail(tag.error());
  // The default applies when the parameter is left out; an explicit null goes to pInt and is an
  // error.
  int64_t count = 100;
  if (p.size() > 1) {
    auto c = pInt(p, 1);
    if (!c) return base::Fail(c.error());
    count = *c;
  }
  std::vector<consensus::RegistryEntry> entries = reg.Entries(*tag);
  size_t from = 0;
  // Keeps the last count entries: with 250 entries and a count of 100, from is 150. A count of
  // zero or below gives the whole list, and testing count > 0 first keeps a negative one from
  // turning into a huge unsigned number.
  if (count > 0 && static_cast<uint64_t>(count) < entries.size()) from = entries.size() - static_cast<size_t>(count);
  json::Node arr = json::Node::Array();
  for (size_t i = from; i < entries.size(); ++i) arr.Push(registryEntryJSON(entries[i]));
  return arr;
}

// The parameters are ignored, so surplus ones are no error.
base::Result<json::Node> getparentalerts(Server& s, const Params&) {
  json::Node arr = json::Node::Array();
  for (const auto& a : s.backend().Chain->Registry().Alerts()) {
    json::Node m = json::Node::Map();
    m.Set("tag", json::Node::String(tagString(a.Tag)));
    m.Set("parentheight", json::Node::Int(a.ParentHeight));
    m.Set("depth", json::Node::Int(a.Depth));
    m.Set("deep", json::Node::Bool(a.Deep));
    m.Set("old", registryEntryJSON(a.Old));
    m.Set("new", registryEntryJSON(a.New));
    m.Set("detectedtime", json::Node::Int(blockTime(s, a.New.QlxHash)));
    m.Set("detectedheight", json::Node::Int(a.New.QlxHeight));
    arr.Push(std::move(m));
  }
  return arr;
}

// Counts the alerts by tag first, then joins those counts to figures taken from each tag's
// entries. The second loop follows Tags(), so a tag found in the alerts alone would not be listed.
base::Result<json::Node> getparentregistrysummary(Server& s, const Params&) {
  const consensus::Registry& reg = s.backend().Chain->Registry();
  std::map<std::string, std::pair<int64_t, int64_t>> alerts;  // tag text -> (alerts, deep)
  for (const auto& a : reg.Alerts()) {
    auto& n = alerts[tagString(a.Tag)];
    ++n.first;
    if (a.Deep) ++n.second;
  }
  json::Node out = json::Node::Map();
  for (const auto& tag : reg.Tags()) {
    std::vector<consensus::RegistryEntry> entries = reg.Entries(tag);
    // -1 stands for no value yet and is what the reply shows when no entry supplied one.
    int64_t minH = -1, maxH = -1, lastQ = -1;
    const consensus::RegistryEntry* last = nullptr;
    for (const auto& e : entries) {
      // Entries with a negative parent height are left out of both bounds, as -1 already means
      // that no height was found.
      if (e.ParentHeight >= 0) {
        if (minH < 0 || e.ParentHeight < minH) minH = e.ParentHeight;
        if (e.ParentHeight > maxH) maxH = e.ParentHeight;
      }
      // Strictly greater, so the first of several entries at the same height is kept. last points
      // into entries, which must stay unchanged until the reply is built.
      if (e.QlxHeight > lastQ) {
        lastQ = e.QlxHeight;
        last = &e;
      }
    }
    const std::string text = tagString(tag);
    auto it = alerts.find(text);
    json::Node m = json::Node::Map();
    m.Set("entries", json::Node::Int(static_cast<int64_t>(entries.size())));
    m.Set("minparentheight", json::Node::Int(minH));
    m.Set("maxparentheight", json::Node::Int(maxH));
    m.Set("lastqlxheight", json::Node::Int(lastQ));
    m.Set("alerts", json::Node::Int(it == alerts.end() ? 0 : it->second.first));
    m.Set("deepalerts", json::Node::Int(it == alerts.end() ? 0 : it->second.second));
    // Both keys are missing from the reply, not null, when no entry has a height of zero or more.
    if (lastQ >= 0 && last != nullptr) {
      m.Set("lastqlxhash", json::Node::String(last->QlxHash.String()));
      m.Set("lastseen", json::Node::Int(blockTime(s, last->QlxHash)));
    }
    out.Set(text, std::move(m));
  }
  return out;
}

}  // namespace

void registerRegistryMethods(MethodTable& t) {
  // Add panics for a name missing from kMethodNames or added twice, so a new method needs its name
  // there too.
  t.Add("getparentregistry", "getparentregistry [tag] [count=100]", getparentregistry);
  t.Add("getparentalerts", "getparentalerts", getparentalerts);
  t.Add("getparentregistrysummary", "getparentregistrysummary", getparentregistrysummary);
}

}  // namespace quarlex::rpc
