import { ApiError } from "./api";

export interface MediaItem {
  id: number;
  filename: string;
  url: string;
  size: number;
  content_type: string;
  width: number | null;
  height: number | null;
  sha256: string;
  created_at: string;
  used_in: number;
  duplicate: boolean;
}

// The largest image file the server takes. No route tells it, so it stands
// here as the server fixes it: 10 MiB a file (the request around it may be a
// little larger). The refusal's words in api.ts name the same figure, which a
// test holds to this one.
export const maxUploadBytes = 10 * 1024 * 1024;
export const maxUploadMB = maxUploadBytes / (1024 * 1024);

// The server's own refusal of a file too large, given before a byte is sent.
const tooLarge = "the file exceeds the maximum upload size";

// Uploads one image as the form field "file". XMLHttpRequest rather than
// fetch, because only it reports upload progress.
export function uploadImage(file: File, onProgress: (fraction: number) => void): Promise<MediaItem> {
  if (file.size > maxUploadBytes) return Promise.reject(new ApiError(413, tooLarge));
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open("POST", "/v1/media/");
    xhr.withCredentials = true;
    xhr.setRequestHeader("Accept", "application/json");
    xhr.upload.onprogress = (e) => {
      if (e.lengthComputable) onProgress(e.loaded / e.total);
    };
    xhr.onload = () => {
      if (xhr.status >= 200 && xhr.status < 300) {
        try {
          resolve(JSON.parse(xhr.responseText));
        } catch {
          reject(new ApiError(xhr.status, "The server's answer could not be read."));
        }
      } else {
        reject(new ApiError(xhr.status, xhr.responseText.trim() || `The server answered ${xhr.status}.`));
      }
    };
    xhr.onerror = () => reject(new ApiError(0, "The upload could not reach the server. Check the connection and try again."));
    const form = new FormData();
    form.append("file", file);
    xhr.send(form);
  });
}
