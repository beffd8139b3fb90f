// Publication times are entered and shown in the site's time zone: the
// server reads a time without offset in that zone, and the editors of a
// site think in its local time whatever zone their own browser is in.

import { failureText } from "./texts";
import type { Schedule } from "./types";

// The zone the times are shown in: the site's, or UTC when it has none or
// this browser does not know it (the server falls back to UTC as well).
export function knownZone(zone: string): string {
  if (!zone) return "UTC";
  try {
    new Intl.DateTimeFormat("en", { timeZone: zone });
    return zone;
  } catch {
    return "UTC";
  }
}

function parts(iso: string, zone: string): Record<string, string> | null {
  const d = new Date(iso);
  if (isNaN(d.getTime())) return null;
  const fmt = new Intl.DateTimeFormat("en-CA", {
    timeZone: knownZone(zone),
    year: "numeric",
    month: "2-digit",
    day: "2-digit",
    hour: "2-digit",
    minute: "2-digit",
    hourCycle: "h23",
  });
  const out: Record<string, string> = {};
  for (const p of fmt.formatToParts(d)) out[p.type] = p.value;
  return out;
}

// The instant as the wall-clock text of a datetime-local field in the zone.
export function wallClockIn(iso: string, zone: string): string {
  const p = parts(iso, zone);
  return p ? `${p.year}-${p.month}-${p.day}T${p.hour}:${p.minute}` : "";
}

// The instant for reading: the zone's date and time with the zone named.
export function formatInZone(iso: string | null | undefined, zone: string): string {
  if (!iso) return "—";
  const p = parts(iso, zone);
  return p ? `${p.year}-${p.month}-${p.day} ${p.hour}:${p.minute} (${knownZone(zone)})` : iso;
}

// Where the version stands, for the line under its title: a pending
// schedule is named with its time in the site's zone, since a draft that
// publishes itself tomorrow is not the same as one that waits.
export function stateText(a: { is_online: boolean; schedule: Schedule | null }, zone: string): string {
  if (a.is_online) return "Published";
  const s = a.schedule;
  if (s?.failure) return `Draft · the scheduled publication failed: ${failureText(s.failure.reason)}`;
  if (s && !s.ran_at) return `Scheduled for ${formatInZone(s.publish_at, zone)}`;
  return "Draft";
}

export interface Site {
  id: number;
  name: string;
  key: string;
  time_zone: string;
  is_default: boolean;
}
