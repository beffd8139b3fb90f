// The one way the application talks to the server: same-origin /v1 requests
// carrying the session cookie. Error answers are plain text; their text is
// what the user is shown.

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
