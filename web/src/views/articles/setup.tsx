import { useEffect, useState } from "preact/hooks";
import { api } from "../../api";

interface PendingSite {
  key: string;
  name: string;
}

interface SiteRow {
  key: string;
  name: string;
  is_default: boolean;
}

// The sites that still wait for their first language. Whoever manages sites
// reads the setup list; anyone else can only learn it of the default site,
// from its language view.
export function usePendingSites(canManage: boolean, wanted = true): PendingSite[] | null {
  const [pending, setPending] = useState<PendingSite[] | null>(null);
  useEffect(() => {
    if (!wanted) return;
    let live = true;
    const load = canManage
      ? api.get<{ sites: PendingSite[] }>("/language/setup").then((s) => s.sites)
      : api.get<SiteRow[]>("/site/").then(async (sites) => {
          const d = sites.find((s) => s.is_default);
          if (!d) return [];
          const v = await api.get<{ needs_setup: boolean }>(`/site/${encodeURIComponent(d.key)}/languages`);
          return v.needs_setup ? [{ key: d.key, name: d.name }] : [];
        });
    load.then((p) => live && setPending(p)).catch(() => live && setPending([]));
    return () => {
      live = false;
    };
  }, [canManage, wanted]);
  return pending;
}

// What a first run meets before anything else: a site without a language
// gives its articles none, and they cannot be translated until it has one.
export function SetupNotice(props: { sites: PendingSite[]; canManage: boolean; where?: "home" | "article" }) {
  if (props.sites.length === 0) return null;
  const names = props.sites.map((s) => s.name).join(", ");
  const one = props.sites.length === 1;
  return (
    <div class="notice setup-notice" role="note" aria-label="Language setup">
      <p>
        {props.where === "article" ? "This article has no language yet: its site " : `${one ? "The site" : "The sites"} ${names} `}
        {props.where === "article" ? "has none. " : `${one ? "has" : "have"} no language yet. `}
        Articles get their language, and can be translated, once the site's first language is chosen.
      </p>
      {props.canManage ? (
        <p>
          <a class="button" href="/sites/setup">
            Set up the languages
          </a>
        </p>
      ) : (
        <p class="muted">Ask someone who manages sites to set up its languages.</p>
      )}
    </div>
  );
}
