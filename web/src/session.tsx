import { createContext } from "preact";
import { useContext } from "preact/hooks";
import type { Me } from "./api";

export interface Session {
  me: Me | null;
  // Loads the account again (after sign-in, verification or sign-out).
  reload: () => Promise<void>;
}

export const SessionContext = createContext<Session>({ me: null, reload: async () => {} });
export const useSession = () => useContext(SessionContext);
