/*
 * These tests run the author use cases against the shared Content fixture and check the returned
 * authors, the thrown errors and the recorded events. Within a test the use cases work on the same
 * repositories and recorder, so what one creates is visible to the next and the order of calls
 * matters: slugs taken earlier decide the later ones. The last test calls authorChanges directly
 * with authors that were never stored.
 */
#include <gtest/gtest.h>

#include "internal/infrastructure/useCases/authorUseCases.h"
#include "internal/infrastructure/useCases/testsupport/content.h"

namespace kestrune::infrastructure::useCases {
namespace {

namespace errors = platform::errors;
namespace author = domain::author;
namespace role = domain::role;
using testsupport::Caught;
using testsupport::Content;

// The repositories and the recorder come from the Content base, which is constructed before these
// members, so they are ready when the use cases take them.
struct Authors : Content {
  CreateAuthorUseCase create{authors, users, images, recorder};
  CreateMyAuthorUseCase createMine{authors, users, recorder};
  UpdateAuthorUseCase update{authors, users, images, recorder};
  // Both grants have the scope "all", so this caller may edit authors it does not own and may see
  // the address of a linked user.
  role::GrantSet admin = Content::Caller(0, {{"authors.edit", "all"}, {"users.view", "all"}}).Grants;

  author::Author Plain(std::string name, std::string slug) {
    return create.Create(ctx, name, slug, "", std::nullopt, std::nullopt, {}, std::nullopt, admin);
  }
};

TEST(CreateMyAuthor, NamesTheAuthorAfterTheAccountAndNumbersTakenSlugs) {
  Authors t;
  auto u = t.User("  Ada Park ");
  auto first = t.createMine.Create(t.ctx, u.ID);
  EXPECT_EQ(first.first.Name, "Ada Park") << "a blank display name falls back to the trimmed username";
  EXPECT_EQ(first.first.Slug, "ada-park");
  // The second value tells whether the slug had to be numbered: false for the free "ada-park",
  // true for "ada-park-2" below.
  EXPECT_FALSE(first.second);
  EXPECT_TRUE(errors::Is(Caught([&] { t.createMine.Create(t.ctx, u.ID); }), author::ErrUserHasAuthor));

  auto v = t.User("ada park");
  auto second = t.createMine.Create(t.ctx, v.ID);
  EXPECT_EQ(second.first.Slug, "ada-park-2");
  EXPECT_TRUE(second.second);

  // Together with the two authors above this takes "ada-park" and the numbers 2 to 50. The third
  // account leads to the same base slug, so creation ends with ErrAuthorSlugExists instead of
  // trying 51.
  for (int n = 3; n <= 50; ++n) t.Plain("Taken", "ada-park-" + std::to_string(n));
  auto w = t.User("Ada  Park");
  EXPECT_TRUE(errors::Is(Caught([&] { t.createMine.Create(t.ctx, w.ID); }), author::ErrAuthorSlugExists));
  auto actions = t.Actions("authors");
  EXPECT_EQ(actions.back(), "author.create failed");
}

TEST(UpdateAuthor, OwnScopeAndEditsThatChangeNothing) {
  Authors t;
  auto writerUser = t.User("writer", true, "Writer");
  auto someone = t.User("someone");
  auto mine = t.createMine.Create(t.ctx, writerUser.ID).first;
  auto other = t.Plain("Other", "other");
  AuthorCaller own{writerUser.ID, Content::Caller(writerUser.ID, {{"authors.edit", "own"}}).Grants};

  AuthorPatch bio;
  bio.Bio = "Mine.";
  EXPECT_EQ(t.update.Update(t.ctx, mine.ID, own, bio).Bio, "Mine.");
  EXPECT_TRUE(errors::Is(Caught([&] { t.update.Update(t.ctx, other.ID, own, bio); }), author::ErrOnlyOwnerOrAdmin));
  // UserSet without a UserID asks to remove the link. The "own" scope does not cover that, even
  // for the caller's own author.
  AuthorPatch unlink;
  unlink.UserSet = true;
  EXPECT_TRUE(errors::Is(Caught([&] { t.update.Update(t.ctx, mine.ID, own, unlink); }), author::ErrOnlyOwnerOrAdmin));
  // A caller without grants gets a different error from one whose scope is too narrow, although it
  // owns the author.
  AuthorCaller none{writerUser.ID, {}};
  EXPECT_NE(errors::As<role::MissingPermissionError>(Caught([&] { t.update.Update(t.ctx, mine.ID, none, bio); })),
            nullptr);

  // Counted after the setup, so only events from the two updates below could change the number.
  const size_t before = t.Events().size();
  AuthorPatch same;
  // The patch sets fields without changing them: the name equals the stored one once trimmed, and
  // the author has neither links nor an avatar to lose.
  same.Name = " Other ";
  same.Slug = "other";
  same.SocialLinks = std::vector<author::SocialLink>{};
  same.AvatarSet = true;
  auto unchanged = t.update.Update(t.ctx, other.ID, AuthorCaller{1, t.admin}, same);
  EXPECT_EQ(unchanged, t.update.Update(t.ctx, other.ID, AuthorCaller{1, t.admin}, same));
  EXPECT_EQ(t.Events().size(), before) << "nothing changed, nothing recorded";

  // Linking shows the linked address to callers who may view users only.
  AuthorPatch link;
  link.UserSet = true;
  link.UserID = someone.ID;
  auto linked = t.update.Update(t.ctx, other.ID, AuthorCaller{1, t.admin}, link);
  EXPECT_EQ(linked.UserEmail, std::optional<std::string>("someone@example.com"));
  auto events = t.Events();
  // An assertion rather than an expectation, because the next lines index into Changes.
  ASSERT_EQ(events.back().Changes.size(), 1u);
  EXPECT_EQ(events.back().Changes[0].Field, "user");
  EXPECT_EQ(events.back().Changes[0].After, std::optional<std::string>("someone"));
}

TEST(AuthorChanges, LabelsForLinksAvatarsAndUsers) {
  Authors t;
  auto img = t.Image("face.png");
  author::Author before;
  before.AvatarID = img;
  before.SocialLinks = {{"x", "https://x.com/a"}, {"github", "https://github.com/a"}};
  author::Author after = before;
  EXPECT_TRUE(authorChanges(t.ctx, *t.users, *t.images, before, after).empty()) << "the same avatar id is no change";
  // The same two links in swapped order must count as a change, so the comparison depends on
  // order.
  after.SocialLinks = {before.SocialLinks[1], before.SocialLinks[0]};
  after.AvatarID.reset();
  after.UserID = 424242;
  auto changes = authorChanges(t.ctx, *t.users, *t.images, before, after);
  // The lines below rely on the order links, avatar, user.
  ASSERT_EQ(changes.size(), 3u);
  EXPECT_EQ(changes[0].Field, "social_links");
  EXPECT_EQ(changes[0].Before, std::optional<std::string>("x: https://x.com/a, github: https://github.com/a"));
  EXPECT_EQ(changes[1].Field, "avatar");
  EXPECT_EQ(changes[1].Before, std::optional<std::string>("face.png"));
  EXPECT_EQ(changes[1].After, std::optional<std::string>(""));
  EXPECT_EQ(changes[2].Field, "user");
  EXPECT_EQ(changes[2].After, std::optional<std::string>("424242")) << "a user that cannot be read reads as its id";
}

}  // namespace
}  // namespace kestrune::infrastructure::useCases
