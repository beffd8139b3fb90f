import { render } from "preact";
import { describe, expect, it } from "vitest";
import { serverSource } from "../../testing";
import { eventLabel, EventName, webhookEvents } from "./webhooks";

describe("webhook events", () => {
  it("are the server's events, each with words of its own", async () => {
    const source = await serverSource("internal/domain/webhook/webhook.cpp");
    const from = source.indexOf("KnownEvents()");
    const events = [...source.slice(from, source.indexOf("};", from)).matchAll(/"([a-z_]+\.[a-z]+)"/g)].map((m) => m[1]);
    expect(webhookEvents).toEqual(events);
    for (const ev of webhookEvents) expect(eventLabel(ev), ev).not.toBe(ev);
    expect(new Set(webhookEvents.map(eventLabel)).size).toBe(webhookEvents.length);
  });

  it.each([
    ["article.published", "Article publishedarticle.published"],
    ["ping", "Test deliveryping"],
    // An event this application does not know yet shows its key alone.
    ["story.merged", "story.merged"],
  ])("%s is shown as %s", (event, text) => {
    const host = document.createElement("div");
    render(<EventName event={event} />, host);
    expect(host.textContent).toBe(text);
    expect(host.querySelector("small")?.textContent ?? null).toBe(text === event ? null : event);
  });
});
