import { describe, expect, it } from "vitest";
import { serverSource } from "./testing";
import type { Grant, Me } from "./api";
import { currentNav, holds, holdsAll, type NavItem, permissionGroupLabel, permissionGroupLabels, permissionLabel, permissionLabels, visibleNav } from "./permissions";

const items: NavItem[] = [
  { path: "/", label: "Home", requires: [] },
  { path: "/articles", label: "Articles", requires: ["content.read"] },
  { path: "/media", label: "Media", requires: ["media.view"] },
  { path: "/media/variants", label: "Variant cache", requires: ["media.view", "settings.view"] },
];

function me(permissions: Grant[] | null, verified = true): Me {
  return {
    id: 1,
    username: "ada",
    email: "ada@example.com",
    is_verified: verified,
    created_at: "",
    updated_at: "",
    display_name: null,
    pending_email: null,
    access:
      permissions === null
        ? null
        : { role: { id: 1, name: "Editor", built_in: true, locked: false }, permissions, role_assigned_by: null },
  };
}

describe("visibleNav", () => {
  const cases: { name: string; who: Me | null; labels: string[] }[] = [
    { name: "signed out", who: null, labels: [] },
    { name: "unverified, even with grants", who: me([{ key: "content.read", scope: "all" }], false), labels: [] },
    { name: "no role", who: me(null), labels: ["Home"] },
    { name: "own scope counts", who: me([{ key: "content.read", scope: "own" }]), labels: ["Home", "Articles"] },
    { name: "scope none does not", who: me([{ key: "content.read", scope: "none" }]), labels: ["Home"] },
    {
      name: "a typed grant counts for the plain key",
      who: me([{ key: "content.read:article", scope: "all" }]),
      labels: ["Home", "Articles"],
    },
    {
      name: "every listed permission is needed",
      who: me([{ key: "media.view", scope: "all" }]),
      labels: ["Home", "Media"],
    },
    {
      name: "all of them",
      who: me([
        { key: "content.read", scope: "all" },
        { key: "media.view", scope: "all" },
        { key: "settings.view", scope: "all" },
      ]),
      labels: ["Home", "Articles", "Media", "Variant cache"],
    },
  ];
  for (const c of cases) {
    it(c.name, () => {
      expect(visibleNav(items, c.who).map((i) => i.label)).toEqual(c.labels);
    });
  }

  it("does not take a key for its prefix", () => {
    expect(holds([{ key: "content.readers", scope: "all" }], "content.read")).toBe(false);
  });
});

describe("currentNav", () => {
  const cases: [string, string | undefined][] = [
    ["/", "Home"],
    ["/articles/12", "Articles"],
    ["/media", "Media"],
    ["/media/41", "Media"],
    ["/media/variants", "Variant cache"],
    ["/mediathek", undefined],
    ["/no/such/view", undefined],
  ];
  for (const [path, label] of cases) {
    it(`marks ${label ?? "nothing"} for ${path}`, () => {
      expect(currentNav(items, path)?.label).toBe(label);
    });
  }
});

describe("holdsAll", () => {
  const cases: [string, Grant[], boolean][] = [
    ["plain key, all", [{ key: "content.delete", scope: "all" }], true],
    ["typed key, all", [{ key: "content.delete:article", scope: "all" }], true],
    ["own is not enough", [{ key: "content.delete", scope: "own" }], false],
    ["another type", [{ key: "content.delete:event", scope: "all" }], false],
    ["nothing", [], false],
  ];
  for (const [name, grants, want] of cases) {
    it(name, () => {
      expect(holdsAll(grants, "content.delete", "article")).toBe(want);
    });
  }
});

describe("the words for permissions", () => {
  it("name every permission and group of the catalogue", async () => {
    // The server's catalogue, as its source declares it: every key it can
    // answer has words here, and no words stand for a key it does not have.
    // Its rows are the only ones of the file with a group and a kind.
    const rows = [...(await serverSource("internal/domain/role/role.cpp")).matchAll(/\{"([a-z_.]+)", "([a-z_]+)", "(?:scoped|toggle)", (?:true|false)\}/g)];
    expect(rows.length).toBeGreaterThan(30);
    expect(Object.keys(permissionLabels).sort()).toEqual(rows.map((r) => r[1]).sort());
    for (const [, , group] of rows) expect(permissionGroupLabels[group], group).toBeTruthy();
  });

  it.each([
    ["content.read", "Read content"],
    ["settings.edit_general", "Change the general settings"],
    ["content.update:recipe", "Edit content (recipe)"],
    ["future.thing", "future.thing"],
  ])("%s reads %s", (key, words) => {
    expect(permissionLabel(key)).toBe(words);
  });

  it("keep a group the table does not know by its key", () => {
    expect(permissionGroupLabel("media")).toBe("Media");
    expect(permissionGroupLabel("later")).toBe("later");
  });
});
