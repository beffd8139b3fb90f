// The one way the application talks to the server: same-origin /v1 requests
// carrying the session cookie. Error answers are plain text: a refusal code
// or a sentence, which `explain` puts into the words the user is shown.

export class ApiError extends Error {
  constructor(
    readonly status: number,
    message: string,
    // Some refusals carry what the client needs to recover in a header
    // (the free slug after a taken one).
    readonly headers: Headers | null = null,
  ) {
    super(message);
  }
}

export interface Grant {
  key: string;
  scope: "all" | "own" | "none" | string;
}

export interface Me {
  id: number;
  username: string;
  email: string;
  is_verified: boolean;
  created_at: string;
  updated_at: string;
  display_name: string | null;
  pending_email: string | null;
  access: {
    role: { id: number; name: string; built_in: boolean; locked: boolean };
    permissions: Grant[];
    role_assigned_by: { id: number; name: string } | null;
  } | null;
}

async function errorText(resp: Response): Promise<string> {
  const text = (await resp.text()).trim();
  if (text.startsWith("{")) {
    try {
      const body = JSON.parse(text);
      if (typeof body.message === "string") return body.message;
      if (typeof body.error === "string") return body.error;
    } catch {
      // Not JSON after all: show it as it came.
    }
  }
  return text || `The server answered ${resp.status}.`;
}

// Codes the server answers with, said the way an editor reads them.
const refusals: Record<string, string> = {
  site_not_found: "That site no longer exists.",
  site_key_taken: "A site with that key already exists.",
  site_has_articles: "The site still has articles: choose a site to move them to.",
  default_site: "The default site cannot be deleted. Make another site the default first.",
  key_immutable: "The key of a site cannot be changed.",
  invalid_site_url: "The base address must be an https:// origin such as https://example.com, without a path (http:// only on this machine).",
  invalid_title_template: "The title template must contain %title%.",
  invalid_time_zone: "That is not a known time zone.",
  invalid_locale: "That is not a valid locale.",
  invalid_pattern: "The public address pattern is not valid.",
  invalid_scheme: "The public address pattern must start with https:// or http://.",
  invalid_host: "The public address pattern must have a host.",
  unknown_placeholder: "The public address pattern has an unknown placeholder: only {lang} and {slug} are known.",
  not_encoded: "The public address pattern has characters that need encoding.",
  missing_slug: "The public address pattern must contain {slug}.",
  invalid_reassign: "Choose another existing site to move the articles to.",
  setup_required: "The site has no language yet. Set up its languages first.",
  languages_changed: "Someone changed these languages meanwhile. They have been loaded again: check them and save once more.",
  language_in_use: "A language that versions still use cannot be removed.",
  setup_in_progress: "The language setup is running already.",
  default_not_enabled: "The default language must be one of the enabled languages.",
  no_enabled_language: "At least one language must stay enabled.",
  duplicate_language: "A language is listed twice.",
  invalid_social_locale: "A social locale is not valid.",
  setup_incomplete: "Choose a language for every site.",
  invalid_language: "That is not a valid language tag.",
  unsupported_language: "That language is not supported.",
  content_type_not_found: "That content type no longer exists.",
  content_type_key_taken: "A content type with that key already exists.",
  content_type_has_entries: "The content type still has entries: delete them first.",
  content_type_referenced: "Another content type has a relation field pointing at this one.",
  schema_incompatible:
    "The change does not fit the stored entries: a changed field kind, a new required field without a default, tighter bounds or removed options would leave entries invalid. Change the entries first, or add the field as optional.",
  single_has_entries: "The content type holds more than one entry, so it cannot become a single type.",
  invalid_icon: "The icon is not valid.",
  invalid_content_type_key: "The key must be lower-case letters, digits and hyphens.",
  invalid_field: "A field is not valid: check keys, bounds, options and defaults.",
  entry_not_found: "That entry no longer exists.",
  content_type_not_single: "This content type is not a single type.",
  single_entry_exists: "This single type already holds its entry.",
  invalid_entry: "The entry does not fit the schema: check required, unique and bounded fields.",
  missing_permission: "You do not have the permission for this.",
  wrong_password: "The current password is not right.",
  same_email: "That is your address already.",
  email_unavailable: "That address cannot be used.",
  last_admin: "You are the last administrator: hand the role to someone else first.",
  account_not_deletable: "The Owner's account cannot be deleted: transfer the ownership first.",
  invalid_email_change_code: "The confirmation link is not valid any more. Ask for a new one from your profile.",
  no_pending_email_change: "No change of address is waiting.",
  invalid_passkey: "The passkey could not be used.",
  invalid_passkey_name: "Give the passkey a shorter name that is not empty.",
  invalid_passkey_registration: "The passkey could not be registered. Try again.",
  passkey_already_registered: "This passkey is registered already.",
  passkey_not_found: "That passkey no longer exists.",
  author_has_articles: "The author still has articles: choose an author to hand them to.",
  author_not_found: "That author no longer exists.",
  author_rights: "You may only change your own author profile.",
  author_slug_taken: "Another author already has that slug.",
  bio_too_long: "The biography is too long.",
  invalid_slug: "The slug may hold only lower-case letters, digits and hyphens.",
  invalid_url: "An address is not valid: it must start with https:// or http://.",
  too_many_links: "The author has more links than are allowed: remove some.",
  user_already_linked: "That user already has an author profile.",
  builtin_type_not_found: "That built-in type does not exist.",
  version_not_found: "That version no longer exists.",
  built_in_name: "That name belongs to a built-in role.",
  duplicate_permission: "A permission is listed twice.",
  escalation: "You cannot give permissions you do not hold yourself.",
  invalid_role_name: "Give the role a shorter name that is not empty.",
  invalid_scope: "A permission has a scope it cannot take.",
  not_built_in: "Only a built-in role can be reset.",
  own_role: "You cannot change your own role.",
  owner_only_permission: "Only the Owner can hold that permission.",
  role_built_in: "A built-in role cannot be deleted.",
  role_conflict: "Someone changed this role meanwhile. Reload it and try again.",
  role_has_members: "Users still hold this role: give them another role first.",
  role_locked: "This role is locked and cannot be changed.",
  role_name_taken: "A role with that name already exists.",
  role_not_found: "That role no longer exists.",
  target_role_not_found: "The role to move the users to no longer exists.",
  unknown_content_type: "A permission names a content type that does not exist.",
  unknown_permission: "A permission is not known.",
  invalid_role: "Choose a role that exists.",
  user_not_found: "That user no longer exists.",
  user_role_changed: "Someone changed this user's role meanwhile. It has been loaded again: check it and try once more.",
  article_not_found: "That article no longer exists.",
  confirmation_mismatch: "The confirmation does not match.",
  duplicate_site: "A site is listed twice.",
  image_not_found: "That image no longer exists.",
  invalid_transfer: "The ownership cannot go to that user.",
  language_not_available: "That language is not enabled on the site.",
  use_set_default: "Make another site the default instead.",
  delivery_not_found: "That delivery no longer exists.",
  invalid_webhook: "The webhook is not valid: give it a name and choose at least one event.",
  invalid_webhook_url: "The delivery address must be an https:// or http:// address.",
  webhook_limit_reached: "No more webhooks can be made: delete one first.",
  webhook_not_found: "That webhook no longer exists.",
  webhook_url_blocked:
    "The delivery address points into a private network, which this server does not deliver to. To deliver to this machine or your network (while developing), start the server with WEBHOOK_ALLOW_PRIVATE_NETWORKS=true.",
  // Answers that are sentences already, but long, lower-case or about the
  // wire rather than the person.
  "Access to the requested resource is forbidden due to incorrect password and/or username.": "The username or password is wrong.",
  "the image could not be read": "The image could not be read: choose a JPEG, PNG, GIF, WebP or SVG file.",
  "The image could not be read.": "The image could not be read: choose a JPEG, PNG, GIF, WebP or SVG file.",
  "the file exceeds the maximum upload size": "The file is larger than 10 MB, the most the server accepts for one image.",
  "The request cannot be processed due to a mismatch in the format of the body.": "The server could not read what was sent. Reload the page and try again.",
};

export function explain(message: string): string {
  return refusals[message.trim()] ?? message;
}

export async function request<T>(method: string, path: string, body?: unknown): Promise<T> {
  return (await exchange<T>(method, path, body)).body;
}

// The answer with its headers, for the few routes that say something there
// (a restore names the version it saved).
export async function exchange<T>(method: string, path: string, body?: unknown): Promise<{ body: T; headers: Headers }> {
  const init: RequestInit = { method, credentials: "same-origin", headers: { Accept: "application/json" } };
  if (body !== undefined) {
    init.body = JSON.stringify(body);
    (init.headers as Record<string, string>)["Content-Type"] = "application/json";
  }
  let resp: Response;
  try {
    resp = await fetch("/v1" + path, init);
  } catch {
    throw new ApiError(0, "The server could not be reached. Check the connection and try again.");
  }
  if (!resp.ok) throw new ApiError(resp.status, await errorText(resp), resp.headers);
  if (resp.status === 204) return { body: undefined as T, headers: resp.headers };
  const type = resp.headers.get("Content-Type") ?? "";
  return { body: (await (type.includes("json") ? resp.json() : resp.text())) as T, headers: resp.headers };
}

export const api = {
  get: <T>(path: string) => request<T>("GET", path),
  post: <T>(path: string, body?: unknown) => request<T>("POST", path, body ?? {}),
  patch: <T>(path: string, body: unknown) => request<T>("PATCH", path, body),
  put: <T>(path: string, body: unknown) => request<T>("PUT", path, body),
  del: <T>(path: string) => request<T>("DELETE", path),
};

// The session cookie is HttpOnly, so the page cannot see it. This note says
// whether a session was opened in this browser, so a signed-out visitor is
// shown the sign-in page without a refused request first.
const sessionNote = "kestrune.session";
export const sessionHint = {
  get: () => localStorage.getItem(sessionNote) === "1",
  set: (on: boolean) => (on ? localStorage.setItem(sessionNote, "1") : localStorage.removeItem(sessionNote)),
};
