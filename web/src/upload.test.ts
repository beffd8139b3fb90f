import { afterEach, expect, it, vi } from "vitest";
import { explain } from "./api";
import { maxUploadBytes, maxUploadMB, uploadImage } from "./upload";

afterEach(() => vi.unstubAllGlobals());

it("refuses a file over the limit before a byte is sent, in words that name the limit", async () => {
  const sent = vi.fn();
  vi.stubGlobal("XMLHttpRequest", sent);
  const big = new File([new Uint8Array(maxUploadBytes + 1)], "dawn.jpg", { type: "image/jpeg" });
  const refusal = await uploadImage(big, () => {}).catch((e: Error) => e.message);
  expect(sent).not.toHaveBeenCalled();
  // The server's own answer to a file too large reads the same.
  expect(explain(refusal as string)).toBe(`The file is larger than ${maxUploadMB} MB, the most the server accepts for one image.`);
});
