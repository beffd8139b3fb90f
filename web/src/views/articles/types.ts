export interface Schedule {
  publish_at: string;
  scheduled_by: { id: number; name: string };
  scheduled_at: string;
  ran_at: string | null;
  failure: { reason: string; failed_at: string } | null;
}

export interface Coverage {
  id: number;
  lang: string;
  title: string;
  is_online: boolean;
  language_enabled: boolean;
  excluded_from_public: boolean;
  source_article_id: number | null;
  capabilities: string[];
  schedule: Schedule | null;
}

export interface ArticleItem {
  id: number;
  title: string;
  body: string;
  is_online: boolean;
  site_id: number;
  lang: string;
  story_id: number;
  revision: number;
  created_at: string;
  updated_at: string;
  published_at: string | null;
  excerpt: string;
  slug: string;
  seo_status: string;
  seo_suggestions: number;
  schedule: Schedule | null;
  coverage?: Coverage[];
  missing_langs?: string[];
}

export interface Counts {
  all: number;
  online: number;
  draft: number;
  scheduled: number;
  schedule_failed: number;
  suggestions: number;
  missing?: number;
}

export interface ArticlePage {
  items: ArticleItem[];
  total: number;
  page: number;
  size: number;
  counts: Counts;
}

export interface Byline {
  id: number;
  name: string;
  slug: string;
}

export interface Article extends ArticleItem {
  seo_title: string;
  seo_description: string;
  authors: Byline[];
  cover_image_id: number | null;
  cover_image_alt: string;
  social_title: string;
  social_description: string;
  social_image_id: number | null;
  canonical_url: string;
  noindex: boolean;
  seo_dismissed: string[];
  capabilities: string[];
  translations: Coverage[];
  missing_langs?: string[];
}

export function formatTime(iso: string | null | undefined): string {
  if (!iso) return "—";
  const d = new Date(iso);
  return isNaN(d.getTime()) ? iso : d.toLocaleString();
}
