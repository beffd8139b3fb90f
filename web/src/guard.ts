// Unsaved edits keep the page: a view that holds edits registers a guard,
// and every way out of it (an in-app link, the navigation, the browser's
// back button, signing out) asks the guard first. Leaving the page itself
// (reload, closing the tab) can only be asked about by the browser, through
// beforeunload.

export interface LeaveGuard {
  // Whether there is something to lose right now.
  dirty: () => boolean;
  // Asks the user; true lets them go.
  ask: () => Promise<boolean>;
}

const guards = new Set<LeaveGuard>();

export function registerLeaveGuard(g: LeaveGuard): () => void {
  guards.add(g);
  return () => guards.delete(g);
}

export function leaveBlocked(): boolean {
  for (const g of guards) if (g.dirty()) return true;
  return false;
}

// Resolves true when nothing is unsaved or the user chose to leave anyway.
export async function mayLeave(): Promise<boolean> {
  for (const g of guards) {
    if (g.dirty() && !(await g.ask())) return false;
  }
  return true;
}

function onBeforeUnload(e: BeforeUnloadEvent) {
  if (!leaveBlocked()) return;
  e.preventDefault();
  // Older engines show their question only when a text is returned.
  e.returnValue = "";
}

if (typeof window !== "undefined") window.addEventListener("beforeunload", onBeforeUnload);
