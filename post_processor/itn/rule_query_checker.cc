/*
 * Loads correction rules from JSON and applies them to a query. Reload builds, for each key, a set
 * that finds all matching patterns in one pass, plus a map from set index to compiled pattern; one
 * table shared by the keys binds each pattern to its replacement. CorrectQuery uses the set to
 * pick candidates and then runs each pattern by itself to get the piece to replace. GetRe2Object
 * keeps one object per pattern text, so equal pointers mean equal patterns. Reload writes without
 * a lock the tables that CorrectQuery reads, so the two must not overlap.
 */
#include "post_processor/itn/rule_query_checker.h"

#include <json/json.h>

#include <algorithm>
#include <sstream>
#include <utility>

#include "base/file/file.h"
#include "base/log_lite.h"
#include "base/string_util.h"

namespace zelvar {

namespace {

const char kAllKey[] = "all";

// The file's JSON object, or an empty one after an ERROR when the content
// is not JSON or not an object.
Json::Value ParseRules(const std::string& path, const std::string& content) {
  Json::CharReaderBuilder builder;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  if (!reader->parse(content.data(), content.data() + content.size(), &root,
                     &errors)) {
    LOG("ERROR") << "Failed to parse rule file : " << path << " " << errors;
    return Json::Value(Json::objectValue);
  }
  // getMemberNames in Reload works only on an object or null, so other JSON stops here.
  if (!root.isObject()) {
    LOG("ERROR") << "The rule file " << path
                 << " does not hold a JSON object; no rules loaded";
    return Json::Value(Json::objectValue);
  }
  return root;
}

// Why a rule cannot be used, or "" when it can.
std::string RuleFault(const Json::Value& rule) {
  // Comes first, because looking up a member by name in a number or an array would throw. A
  // missing member reads as null, so the string tests cover it too.
  if (!rule.isObject()) return "is not an object";
  if (!rule["pattern"].isString()) return "has no string \"pattern\"";
  if (!rule["replace"].isString()) return "has no string \"replace\"";
  if (rule.isMember("offset") && !rule["offset"].isInt()) {
    return "has an \"offset\" that is not an integer";
  }
  return "";
}

}  // namespace

RuleQueryChecker::RuleQueryChecker(const std::string& path) { Reload(path); }

RuleQueryChecker::~RuleQueryChecker() = default;

void RuleQueryChecker::Reload(const std::string& path) {
  LOG("INFO") << "Begin to reload data.";
  std::string content;
  CHECK(File::ReadFileToString(path, &content))
      << "Failed to read file : " << path;
  VLOG(1) << "content : " << content;
  const Json::Value root = ParseRules(path, content);
  std::vector<std::string> keys = root.getMemberNames();
  // Order decides shared patterns: alarm sorts before all, so its binding wins, while call sorts
  // after and yields to all.
  std::sort(keys.begin(), keys.end());

  BindInfos bind_infos;
  std::map<std::string, std::shared_ptr<re2::RE2::Set>> pattern_sets;
  std::map<std::string, IndexMap> index_maps;
  for (const std::string& key : keys) {
    auto set = std::make_shared<re2::RE2::Set>(re2::RE2::DefaultOptions,
                                               re2::RE2::UNANCHORED);
    IndexMap& index_map = index_maps[key];
    AddRules(key, root[key], set.get(), &bind_infos, &index_map);
    // Puts the common rules behind the key's own, so their corrections come later. The key all is
    // left out here, or its rules would be added twice.
    if (key != kAllKey && root.isMember(kAllKey)) {
      AddRules(kAllKey, root[kAllKey], set.get(), &bind_infos, &index_map);
    }
    // RE2 needs Compile after the last Add and before the first Match.
    CHECK(set->Compile()) << "Failed to compile regular set.";
    pattern_sets[key] = std::move(set);
  }
  // Moved in only when complete. The pointers in these tables stay valid because pattern_cache_ is
  // not cleared.
  bind_infos_ = std::move(bind_infos);
  pattern_sets_ = std::move(pattern_sets);
  index_maps_ = std::move(index_maps);
  LOG("INFO") << "Reload done, Rule size:" << bind_infos_.size();
}

void RuleQueryChecker::AddRules(const std::string& key,
                                const Json::Value& rules, re2::RE2::Set* set,
                                BindInfos* bind_infos, IndexMap* index_map) {
  if (!rules.isArray()) {
    LOG("WARNING") << "The rules of key \"" << key
                   << "\" are not an array; the key has no rules of its own";
    return;
  }
  for (Json::ArrayIndex i = 0; i < rules.size(); ++i) {
    const std::string fault = RuleFault(rules[i]);
    if (!fault.empty()) {
      LOG("WARNING") << "Rule " << i << " of key \"" << key << "\" " << fault
                     << "; left out";
      continue;
    }
    AddPattern(rules[i], set, bind_infos, index_map);
  }
}

void RuleQueryChecker::AddPattern(const Json::Value& rule, re2::RE2::Set* set,
                                  BindInfos* bind_infos, IndexMap* index_map) {
  VLOG(1) << "Add pattern : " << rule.toStyledString();
  const std::string pattern = rule["pattern"].asString();
  // Comes before set->Add, so a pattern that does not compile takes no index.
  const re2::RE2* compiled = GetRe2Object(pattern);
  if (compiled == nullptr) return;
  RegBindInfo binding;
  binding.replace = rule["replace"].asString();
  binding.offset = rule.isMember("offset") ? rule["offset"].asInt() : 0;
  // emplace keeps an existing entry, which makes the first binding win across all keys.
  bind_infos->emplace(compiled, binding);
  const int index = set->Add(pattern, nullptr);
  VLOG(2) << "Add pattern :" << pattern << ", index :" << index;
  if (index >= 0) index_map->emplace(index, compiled);
}

const re2::RE2* RuleQueryChecker::GetRe2Object(const std::string& pattern) {
  const auto cached = pattern_cache_.find(pattern);
  if (cached != pattern_cache_.end()) return cached->second.get();
  auto compiled = std::make_unique<re2::RE2>(pattern);
  if (!compiled->ok()) {
    LOG("WARNING") << "Bad pattern: " << pattern;
    return nullptr;
  }
  const re2::RE2* result = compiled.get();
  pattern_cache_.emplace(pattern, std::move(compiled));
  return result;
}

bool RuleQueryChecker::CorrectQuery(const std::string& key,
                                    const std::string& query,
                                    std::vector<std::string>* results) const {
  VLOG(2) << "Begin to lock then find matched patterns.";
  // A key that is in the file but has no usable rules still has a set and does not fall back here.
  const std::string chosen =
      !key.empty() && pattern_sets_.count(key) != 0 ? key : kAllKey;
  VLOG(3) << "key : " << chosen;
  const auto set = pattern_sets_.find(chosen);
  if (set == pattern_sets_.end()) return false;
  std::vector<int> indices;
  set->second->Match(query, &indices);
  // The rules in the order they were added, each compiled pattern once.
  std::sort(indices.begin(), indices.end());
  const IndexMap& index_map = index_maps_.at(chosen);
  std::vector<const re2::RE2*> matched;
  for (int index : indices) {
    const auto entry = index_map.find(index);
    if (entry == index_map.end()) continue;
    // A text listed twice has two indices but one pointer; the first place counts.
    if (std::find(matched.begin(), matched.end(), entry->second) ==
        matched.end()) {
      matched.push_back(entry->second);
    }
  }
  VLOG(2) << "match regular size:" << matched.size();

  bool corrected_any = false;
  for (const re2::RE2* pattern : matched) {
    const RegBindInfo& binding = bind_infos_.at(pattern);
    std::string piece;
    // The set reports matches but no groups. A pattern without a group cannot fill piece, so it
    // fails here and is skipped.
    if (!re2::RE2::PartialMatch(query, *pattern, &piece)) continue;
    LOG("INFO") << "Matched : " << query << ", extracted_str:" << piece;
    if (piece.empty()) {
      LOG("WARNING") << "extracted_str is empty ,pattern: "
                     << pattern->pattern() << ", query :" << query;
      continue;
    }
    LOG("INFO") << "no pinyin restriction.";
    std::string corrected = query;
    // Replacement looks for the piece, not for the match: in 张三打给张三 offset 0 changes both names,
    // while offset 3 skips the one at byte 0 and changes the one at byte 12. A negative offset
    // changes nothing.
    if (binding.offset == 0) {
      ReplaceAllAfterOffset(&corrected, 0, piece, binding.replace);
    } else if (binding.offset > 0) {
      ReplaceFirstSubstringAfterOffset(&corrected, binding.offset, piece,
                                       binding.replace);
    }
    LOG("INFO") << "result :" << corrected;
    if (corrected != query) {
      results->push_back(std::move(corrected));
      corrected_any = true;
    }
  }
  return corrected_any;
}

}  // namespace zelvar
