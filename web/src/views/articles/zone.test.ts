import { describe, expect, it } from "vitest";
import type { Schedule } from "./types";
import { formatInZone, stateText, wallClockIn } from "./zone";

describe("times in the site's zone", () => {
  const cases: [string, string, string, string][] = [
    ["2026-03-01T09:00:00Z", "UTC", "2026-03-01T09:00", "2026-03-01 09:00 (UTC)"],
    ["2026-03-01T09:00:00Z", "Europe/Berlin", "2026-03-01T10:00", "2026-03-01 10:00 (Europe/Berlin)"],
    // Summer time, and a day boundary crossed backwards.
    ["2026-07-01T02:30:00Z", "America/New_York", "2026-06-30T22:30", "2026-06-30 22:30 (America/New_York)"],
    ["2026-12-31T23:59:59Z", "Asia/Tokyo", "2027-01-01T08:59", "2027-01-01 08:59 (Asia/Tokyo)"],
    // Midnight is 00, not 24.
    ["2026-05-04T22:00:00Z", "Europe/Berlin", "2026-05-05T00:00", "2026-05-05 00:00 (Europe/Berlin)"],
    // An empty or unknown zone reads as UTC, as the server does.
    ["2026-03-01T09:00:00Z", "", "2026-03-01T09:00", "2026-03-01 09:00 (UTC)"],
    ["2026-03-01T09:00:00Z", "Nowhere/Else", "2026-03-01T09:00", "2026-03-01 09:00 (UTC)"],
  ];
  for (const [iso, zone, wall, shown] of cases) {
    it(`${iso} in ${zone || "no zone"}`, () => {
      expect(wallClockIn(iso, zone)).toBe(wall);
      expect(formatInZone(iso, zone)).toBe(shown);
    });
  }
  it("shows a dash for no time", () => {
    expect(formatInZone(null, "UTC")).toBe("—");
  });
});

describe("where a version stands", () => {
  const at = "2027-03-01T09:00:00Z";
  const schedule = (over: Partial<Schedule> = {}): Schedule => ({
    publish_at: at,
    scheduled_by: { id: 1, name: "Ada" },
    scheduled_at: "2027-02-01T08:00:00Z",
    ran_at: null,
    failure: null,
    ...over,
  });
  const cases: [string, boolean, Schedule | null, string][] = [
    ["a draft", false, null, "Draft"],
    // The schedule's own time in the site's zone, not the last edit's.
    ["a pending schedule", false, schedule(), "Scheduled for 2027-03-01 10:00 (Europe/Berlin)"],
    ["a failed schedule", false, schedule({ failure: { reason: "missed", failed_at: at } }), "Draft · the scheduled publication failed: the server was not running within a day of the publication time"],
    ["a schedule that ran, taken offline since", false, schedule({ ran_at: at }), "Draft"],
    ["a published version", true, schedule({ ran_at: at }), "Published"],
  ];
  for (const [what, online, s, want] of cases) {
    it(what, () => expect(stateText({ is_online: online, schedule: s }, "Europe/Berlin")).toBe(want));
  }
});
