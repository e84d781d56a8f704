// The catalogue and the user's stack files, in a private data folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/clusters_testing.h"
#include "core/connections.h"
#include "core/kube.h"
#include "platform/base/encoding.h"
#include "platform/base/files.h"
#include "stacks/builtin.h"
#include "stacks/stacks.h"

namespace tw {
namespace {

using testing_clusters::modeOf;
using testing_clusters::put;
using testing_clusters::slurp;

// SetUp builds Clusters, Kube and Stacks in that order because each constructor takes the object
// before it by reference. The members are declared in the same order, so they are destroyed in
// reverse and nothing outlives what it was built on.
class CatalogTest : public testing_clusters::RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    clusters_ = make();
    kube_ = std::make_unique<Kube>(*clusters_, Connections::install(*clusters_));
    stacks_ = std::make_unique<Stacks>(*kube_);
    // Pins the answer to "is helm here", so helmInstalled does not depend on the machine that runs
    // the tests.
    stacks_->helmFound = [] { return false; };
  }

  std::string userFile(const std::string& name) const { return data_ + "/stacks/" + name; }
  // The smallest text that passes the checks, given a lowercase id and a name that is not blank:
  // one component with an inline manifest. An empty category leaves the line out altogether.
  static std::string stackText(const std::string& id, const std::string& name, const std::string& category = "") {
    return "id: " + id + "\nname: " + name + "\n" + (category.empty() ? "" : "category: " + category + "\n") +
           "components:\n- name: c\n  manifest: 'a: 1'\n";
  }
  std::vector<std::string> names(const StackCatalog& c) {
    std::vector<std::string> out;
    for (const auto& s : c.stacks) out.push_back(s.name);
    return out;
  }
  // The pointer goes into c.stacks, so it is good only while that catalogue lives. Where a test
  // passes a temporary, it must use the pointer within the same expression.
  const Stack* byId(const StackCatalog& c, const std::string& id) {
    for (const auto& s : c.stacks)
      if (s.id == id) return &s;
    return nullptr;
  }

  CallContext ctx_;
  std::unique_ptr<Clusters> clusters_;
  std::unique_ptr<Kube> kube_;
  std::unique_ptr<Stacks> stacks_;
};

// This is not alphabetical as a whole: the catalogue sorts by category first and by name within
// it, which is why Kafka stands after OpenSearch.
const std::vector<std::string> kBuiltinOrder = {
    "Argo CD", "PostgreSQL (CloudNativePG)", "Valkey (Redis)", "Elastic Stack (ELK)", "Loki + Grafana",
    "OpenSearch + Fluent Bit", "Kafka (Strimzi)", "Prometheus + Grafana", "Traefik + cert-manager",
};

TEST_F(CatalogTest, EmptyDataFolderListsTheBuiltins) {
  auto c = stacks_->Catalog(ctx_);
  EXPECT_EQ(names(c), kBuiltinOrder);
  EXPECT_TRUE(c.errors.empty());
  EXPECT_EQ(c.folder, data_ + "/stacks");
  // Listing must not create the folder; only a save or a reveal does that.
  EXPECT_FALSE(std::filesystem::exists(c.folder));
  EXPECT_FALSE(c.helmInstalled);
  for (const auto& s : c.stacks) EXPECT_EQ(s.source, "builtin") << s.id;
  OrderedJson j = c;
  // The page needs a list here even when there are no errors, so the JSON form has to be [] and
  // not null.
  EXPECT_EQ(j["errors"].dump(), "[]");
  EXPECT_EQ(j["stacks"][0]["source"], "builtin");
}

TEST_F(CatalogTest, UserFilesReplaceAndJoin) {
  // A user stack replaces a built-in one by the id inside the text. The file name plays no part,
  // so zz-mine.yaml takes over valkey.
  put(userFile("zz-mine.yaml"), stackText("valkey", "My Valkey", "Cache"));
  put(userFile("a.yaml"), stackText("extra", "Extra A"));
  put(userFile("b.yaml"), stackText("extra", "Extra B"));
  put(userFile("broken.yaml"), "id: [\n");
  put(userFile("bad.yaml"), stackText("Bad", "x"));
  put(userFile("notes.txt"), "not a template");
  auto c = stacks_->Catalog(ctx_);
  const Stack* v = byId(c, "valkey");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->name, "My Valkey");
  EXPECT_EQ(v->source, "user");
  EXPECT_EQ(v->category, "Cache");
  // The later file name wins, at the place of the first.
  ASSERT_NE(byId(c, "extra"), nullptr);
  EXPECT_EQ(byId(c, "extra")->name, "Extra B");
  // Nine built-ins, one of them replaced in place, plus one entry for the two files that share the
  // id extra: 9 + 1 = 10. The two bad files and notes.txt add none.
  EXPECT_EQ(c.stacks.size(), 10u);
  ASSERT_EQ(c.errors.size(), 2u);
  // Errors follow the order of the file names, bad.yaml before broken.yaml. notes.txt is passed
  // over without an error, hence two and not three.
  EXPECT_EQ(c.errors[0], "bad.yaml: id \"Bad\": use lowercase letters, digits and dashes, up to 40");
  EXPECT_EQ(c.errors[1].rfind("broken.yaml: invalid stack: yaml: line", 0), 0u) << c.errors[1];
  // Sorted by category, then name: "Cache" comes before "Database".
  auto n = names(c);
  // Under its built-in name and category this stack sits at index 2, after PostgreSQL. Index 1
  // shows that the category of the user's file decides the place.
  EXPECT_EQ(std::find(n.begin(), n.end(), "My Valkey") - n.begin(), 1);
  // find must see the same merged view as Catalog, or an install would use the built-in text
  // behind a user's replacement.
  auto found = stacks_->find("valkey");
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->name, "My Valkey");
  EXPECT_EQ(stacks_->find("nope").error().text(), "there is no stack \"nope\"");
}

TEST_F(CatalogTest, SourceReadsTheUserFileFirst) {
  auto builtin = stacks_->Source(ctx_, "valkey");
  ASSERT_TRUE(builtin.ok());
  EXPECT_EQ(*builtin, std::string(findBuiltinStack("stacks/valkey.yaml")->bytes));
  put(userFile("valkey.yaml"), "id: [ broken");
  // The text comes back as it stands although it does not parse, so a broken file can still be
  // opened and mended.
  EXPECT_EQ(stacks_->Source(ctx_, "valkey").value_or(""), "id: [ broken");
  // A file named otherwise is listed by its id, but Source goes by the file name.
  put(userFile("other-name.yaml"), stackText("mine", "Mine"));
  EXPECT_NE(byId(stacks_->Catalog(ctx_), "mine"), nullptr);
  EXPECT_EQ(stacks_->Source(ctx_, "mine").error().text(), "there is no stack \"mine\"");
  // Ids that break the id rule get the same answer as unknown ones. The check has to come before
  // the id becomes part of a path, as "../clusters" would lead out of the stacks folder.
  for (const char* bad : {"../clusters", "a/b", "..", "Valkey", ""})
    EXPECT_EQ(stacks_->Source(ctx_, bad).error().text(), "there is no stack " + quote(bad)) << bad;
}

TEST_F(CatalogTest, SaveWritesAndRenames) {
  std::string text = stackText("mine", "Mine");
  auto saved = stacks_->Save(ctx_, text, "");
  ASSERT_TRUE(saved.ok()) << saved.error().text();
  EXPECT_EQ(saved->source, "user");
  EXPECT_EQ(slurp(userFile("mine.yaml")), text);
  EXPECT_EQ(modeOf(userFile("mine.yaml")), 0644);
  EXPECT_EQ(modeOf(data_ + "/stacks"), 0755);
  // No temporary file may stay behind after a save.
  EXPECT_FALSE(std::filesystem::exists(userFile("mine.yaml.tmp")));

  // Same previous id: one file.
  ASSERT_TRUE(stacks_->Save(ctx_, text, "mine").ok());
  // A different previous id renames.
  std::string renamed = stackText("yours", "Yours");
  ASSERT_TRUE(stacks_->Save(ctx_, renamed, "mine").ok());
  EXPECT_FALSE(std::filesystem::exists(userFile("mine.yaml")));
  EXPECT_EQ(slurp(userFile("yours.yaml")), renamed);
  // A previous id with a path in it removes nothing.
  put(data_ + "/victim.yaml", "keep");
  // Joined to the stacks folder, "../victim" plus ".yaml" would name the file put just above. The
  // save itself still succeeds, under the id in the text.
  ASSERT_TRUE(stacks_->Save(ctx_, text, "../victim").ok());
  EXPECT_TRUE(std::filesystem::exists(data_ + "/victim.yaml"));
  EXPECT_TRUE(std::filesystem::exists(userFile("mine.yaml")));

  // A text that fails the checks writes nothing and says why.
  auto bad = stacks_->Save(ctx_, stackText("ok-id", " "), "mine");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "give the stack a name");
  EXPECT_FALSE(std::filesystem::exists(userFile("ok-id.yaml")));
  // The previous file may go only once the new text has been accepted and written; a refused save
  // leaves it alone.
  EXPECT_TRUE(std::filesystem::exists(userFile("mine.yaml")));
}

TEST_F(CatalogTest, SaveAgainUnderItsIdLeavesTheOldFile) {
  put(userFile("old-name.yaml"), stackText("mine", "Mine"));
  ASSERT_TRUE(stacks_->Save(ctx_, stackText("mine", "Mine 2"), "mine").ok());
  // Save writes to the id plus ".yaml" and compares the previous id, not the previous file name.
  // Here the two ids are equal, so nothing is removed.
  EXPECT_TRUE(std::filesystem::exists(userFile("old-name.yaml")));
  EXPECT_TRUE(std::filesystem::exists(userFile("mine.yaml")));
}

TEST_F(CatalogTest, DeleteOnlyUserFiles) {
  // A well-formed id without a user file gets a different message from a malformed one, which is
  // refused before any file is looked for.
  EXPECT_EQ(stacks_->Delete(ctx_, "valkey").error().text(), "valkey is not one of your stacks");
  EXPECT_EQ(stacks_->Delete(ctx_, "a/b").error().text(), "there is no stack \"a/b\"");
  EXPECT_EQ(stacks_->Delete(ctx_, "..").error().text(), "there is no stack \"..\"");
  put(userFile("valkey.yaml"), stackText("valkey", "My Valkey"));
  EXPECT_EQ(byId(stacks_->Catalog(ctx_), "valkey")->source, "user");
  ASSERT_TRUE(stacks_->Delete(ctx_, "valkey").ok());
  // Deleting the user's file uncovers the built-in stack with the same id.
  EXPECT_EQ(byId(stacks_->Catalog(ctx_), "valkey")->source, "builtin");
}

TEST_F(CatalogTest, RevealMakesTheFolderAndOpensIt) {
  std::string opened;
  stacks_->openFolder = [&](const std::string& p) {
    opened = p;
    return Ok();
  };
  ASSERT_TRUE(stacks_->Reveal(ctx_).ok());
  // The folder did not exist before, so Reveal has to create it ahead of the hook call.
  EXPECT_EQ(opened, data_ + "/stacks");
  EXPECT_EQ(modeOf(opened), 0755);
  stacks_->openFolder = [](const std::string&) -> Status { return Err("no file browser"); };
  EXPECT_EQ(stacks_->Reveal(ctx_).error().text(), "no file browser");
}

TEST_F(CatalogTest, CheckParsesWithoutWriting) {
  auto s = stacks_->Check(ctx_, stackText("mine", "Mine"));
  ASSERT_TRUE(s.ok());
  // The text sets no namespace; the parsed stack has a default filled in, here equal to the id.
  EXPECT_EQ(s->ns, "mine");
  EXPECT_FALSE(std::filesystem::exists(data_ + "/stacks"));
  // This is valid YAML, so the error comes from the checks on the fields that follow parsing.
  EXPECT_EQ(stacks_->Check(ctx_, "id: x\n").error().text(), "give the stack a name");
}

TEST_F(CatalogTest, BoundOnTheBridge) {
  Bridge b;
  stacks_->bindTo(b);
  for (const char* m : {"Stacks.Catalog", "Stacks.Source", "Stacks.Check", "Stacks.Save", "Stacks.Delete", "Stacks.Reveal"})
    EXPECT_TRUE(b.has(m)) << m;
}

}  // namespace
}  // namespace tw
