// Sample data for the development fake: a catalog of plausible games with generated vector
// artwork (data: addresses, so the page needs nothing from the network). Development and test
// builds only.

import type { CatalogCategory, CatalogDocument, CatalogGame, CatalogImage, LocalizedText } from "../ipc/types";

export const FAKE_DATA_MARKER = "qm-dev-fake-data";

const CATEGORIES: CatalogCategory[] = [
  { id: 1, slug: "aventure", name: { fr: "Aventure", en: "Adventure" }, position: 1 },
  { id: 2, slug: "action", name: { fr: "Action", en: "Action" }, position: 2 },
  { id: 3, slug: "reflexion", name: { fr: "Réflexion", en: "Puzzle" }, position: 3 },
  { id: 4, slug: "strategie", name: { fr: "Stratégie", en: "Strategy" }, position: 4 },
  { id: 5, slug: "narratif", name: { fr: "Narratif", en: "Story" }, position: 5 },
  // A category with no game: it must be shown nowhere.
  { id: 9, slug: "vide", name: { fr: "Vide", en: "Empty" }, position: 9 },
];

/** Hand-written titles first; generated ones fill large catalogs. */
const TITLES: [string, string, string | null][] = [
  ["lune-noire", "Lune Noire", "Black Moon"],
  ["les-jardins-de-verre", "Les Jardins de verre", "The Glass Gardens"],
  ["pixel-odyssee", "Pixel Odyssée", "Pixel Odyssey"],
  ["l-archiviste", "L'Archiviste", null],
  ["oeuvre-d-art", "Œuvre d'art", "Work of Art"],
  ["jeu-2", "Jeu 2", "Game 2"],
  ["jeu-10", "Jeu 10", "Game 10"],
  ["forge-astrale", "Forge astrale", "Astral Forge"],
  ["riviere-sans-nom", "Rivière sans nom", "Nameless River"],
  ["balise", "<b>Balise</b> & « guillemets »", "<script>alert(1)</script> Tag"],
  ["cartographe", "Le Cartographe", "The Cartographer"],
  ["nuit-boreale", "Nuit boréale", "Boreal Night"],
  ["echo-du-phare", "L'Écho du phare", ""],
  ["chroniques-de-sable", "Chroniques de sable", "Sand Chronicles"],
  ["vers-l-aube", "Vers l'aube", "Towards Dawn"],
  ["station-orphee", "Station Orphée", "Orpheus Station"],
  ["le-dernier-train", "Le Dernier Train", "The Last Train"],
  ["mecanique-celeste", "Mécanique céleste", "Celestial Mechanics"],
  ["petits-pas", "Petits Pas", "Small Steps"],
  ["brume", "Brume", "Mist"],
  ["annonce", "Projet annoncé", "Announced Project"],
  ["heron-rouge", "Héron rouge", "Red Heron"],
  ["labyrinthe-d-encre", "Labyrinthe d'encre", "Ink Maze"],
  ["sous-la-glace", "Sous la glace", "Under the Ice"],
];

const HUES = [262, 218, 190, 320, 28, 150, 200, 280];

function hashOf(text: string): number {
  let h = 0;
  for (let i = 0; i < text.length; i++) h = (Math.imul(h, 31) + text.charCodeAt(i)) | 0;
  return Math.abs(h);
}

function escapeXml(text: string): string {
  return text.replace(/[<>&"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

/** A generated artwork as a data: address (allowed by the page's image policy). */
export function artwork(seed: string, label: string, width: number, height: number): CatalogImage {
  const h = hashOf(seed);
  const a = HUES[h % HUES.length]!;
  const b = HUES[(h >> 3) % HUES.length]!;
  const cx = 20 + (h % 60);
  const svg =
    `<svg xmlns="http://www.w3.org/2000/svg" width="${width}" height="${height}" viewBox="0 0 ${width} ${height}">` +
    `<defs><linearGradient id="g" x1="0" y1="0" x2="1" y2="1">` +
    `<stop offset="0" stop-color="hsl(${a} 70% 38%)"/><stop offset="1" stop-color="hsl(${b} 80% 12%)"/>` +
    `</linearGradient></defs><rect width="100%" height="100%" fill="url(#g)"/>` +
    `<circle cx="${cx}%" cy="38%" r="${Math.round(Math.min(width, height) / 5)}" fill="hsl(${a} 90% 70% / .35)"/>` +
    `<text x="6%" y="88%" font-family="sans-serif" font-size="${Math.round(height / 12)}" fill="#fff">${escapeXml(label)}</text>` +
    `</svg>`;
  return { url: `data:image/svg+xml;charset=utf-8,${encodeURIComponent(svg)}`, width, height };
}

// Generated games (large catalogs) share a few plain posters: the shell sends short image
// addresses, and thousands of distinct inline images would make the fake, not the page, slow.
const plainPosters = new Map<string, CatalogGame["poster"]>();

function plainArtwork(a: number, b: number, width: number, height: number): CatalogImage {
  const svg =
    `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 3 4"><defs><linearGradient id="g" x2="1" y2="1">` +
    `<stop stop-color="hsl(${a} 70% 38%)"/><stop offset="1" stop-color="hsl(${b} 80% 12%)"/></linearGradient></defs>` +
    `<rect width="3" height="4" fill="url(#g)"/></svg>`;
  return { url: `data:image/svg+xml;charset=utf-8,${encodeURIComponent(svg)}`, width, height };
}

function plainPoster(h: number): CatalogGame["poster"] {
  const a = HUES[h % HUES.length]!;
  const b = HUES[(h >> 3) % HUES.length]!;
  const key = `${a}-${b}`;
  let poster = plainPosters.get(key);
  if (!poster) {
    poster = { small: plainArtwork(a, b, 360, 480), large: plainArtwork(a, b, 720, 960) };
    plainPosters.set(key, poster);
  }
  return poster;
}

const RELEASE_ALPHABET = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

export function releaseId(seed: string, revision: number): string {
  let h = hashOf(`${seed}#${revision}`);
  // Character codes first, one text at the end: a catalog of thousands makes one id per game.
  const codes = new Array<number>(26);
  for (let i = 0; i < 26; i++) {
    codes[i] = RELEASE_ALPHABET.charCodeAt(h % 32);
    h = Math.imul(h, 1103515245) + 12345;
    h = Math.abs(h | 0);
  }
  return String.fromCharCode(...codes);
}

const DAY = 86_400_000;

function isoDaysAgo(now: number, days: number): string {
  return new Date(now - days * DAY).toISOString().replace(/\.\d{3}Z$/, "Z");
}

/**
 * `isoDaysAgo` remembered per day count: thousands of generated games share a few hundred
 * dates, and formatting each one anew is most of the time a large catalog takes to make.
 */
function datesBefore(now: number): (days: number) => string {
  const made = new Map<number, string>();
  return (days) => {
    let text = made.get(days);
    if (text === undefined) {
      text = isoDaysAgo(now, days);
      made.set(days, text);
    }
    return text;
  };
}

function text(fr: string, en: string | null): LocalizedText {
  return { fr, en };
}

// Texts that do not depend on the game, made once and shared (the page never changes a catalog).
const REQUIREMENTS: LocalizedText[] = [
  text("Windows 10, 4 Go de mémoire, carte graphique compatible DirectX 11.", ""),
  text("Windows 10, 4 Go de mémoire, carte graphique compatible DirectX 11.", "Windows 10, 4 GB of memory, DirectX 11 graphics."),
];
const NOTES = text("- Corrections de bugs\n- Meilleures performances\n\n* Nouveaux succès", "- Bug fixes\n- Better performance");
const GENERATED_DESCRIPTIONS: LocalizedText[] = [
  text("Un jeu du catalogue.\n\nUn second paragraphe, plus long, qui décrit le monde, les personnages et ce qui attend le joueur.", null),
  text(
    "Un jeu du catalogue.\n\nUn second paragraphe, plus long, qui décrit le monde, les personnages et ce qui attend le joueur.",
    "A game of the catalog.\n\nA second, longer paragraph about the world and its people.",
  ),
];

function makeGame(
  index: number,
  id: string,
  fr: string,
  en: string | null,
  daysAgo: (days: number) => string,
  rich = true,
): CatalogGame {
  const h = hashOf(id);
  const hasRelease = id !== "annonce";
  const revision = 1 + (h % 4);
  const size = (120 + (h % 3800)) * 1024 * 1024;
  const publishedDaysAgo = index < 3 ? index * 4 + 1 : 20 + (h % 700);
  const [c1, c2] = [1 + (h % 5), 1 + ((h >> 4) % 5)];
  const cats = c1 === c2 ? [c1] : [c1, c2];
  const label = rich ? fr.replace(/<[^>]*>/g, "") : fr;
  return {
    id,
    title: text(fr, en),
    short_description: text(
      `${label} : une courte présentation du jeu, en une phrase.`,
      index % 5 === 3 ? null : `${en || label}: a short one-line pitch for the game.`,
    ),
    description: rich
      ? text(
          `Premier paragraphe de la description de ${label}.\n\nUn second paragraphe, plus long, qui décrit le monde, les personnages et ce qui attend le joueur.\n\n\n<i>Ce texte contient des balises qui doivent rester du texte.</i>`,
          index % 4 === 0 ? null : `First paragraph about ${en || label}.\n\nA second, longer paragraph about the world and its people.`,
        )
      : GENERATED_DESCRIPTIONS[index % 4 === 0 ? 0 : 1]!,
    categories: cats,
    poster: rich
      ? { small: artwork(id, label, 360, 480), large: artwork(id, label, 720, 960) }
      : plainPoster(h),
    banner:
      rich && index % 3 === 0
        ? { medium: artwork(`${id}-b`, label, 960, 400), large: artwork(`${id}-b`, label, 1920, 800), focus: { x: 0.5, y: 0.4 } }
        : null,
    screenshots: rich
      ? [1, 2, 3].map((n) => ({
          thumb: artwork(`${id}-s${n}`, `${label} ${n}`, 320, 180),
          full: artwork(`${id}-s${n}`, `${label} ${n}`, 1280, 720),
        }))
      : [],
    has_trailer: index % 2 === 0,
    players: index % 3 === 1 ? { min: 1, max: 4 } : { min: 1, max: 1 },
    controller_support: (["full", "partial", "none", null] as const)[h % 4]!,
    age_rating: index % 2 === 0 ? "PEGI 7" : "PEGI 12",
    min_requirements: REQUIREMENTS[index % 3 === 0 ? 0 : 1]!,
    release_date: daysAgo(publishedDaysAgo + 30).slice(0, 10),
    published_at: daysAgo(publishedDaysAgo),
    updated_at: daysAgo(Math.max(0, publishedDaysAgo - 3)),
    position: index + 1,
    release: hasRelease
      ? {
          id: releaseId(id, revision),
          version: `1.${revision}.0`,
          revision,
          size,
          unpacked_size: Math.round(size * 1.8),
          published_at: daysAgo(Math.max(0, publishedDaysAgo - 3)),
          notes: NOTES,
        }
      : null,
  };
}

const WORDS_FR = ["Ombre", "Cité", "Écho", "Marée", "Forêt", "Étoile", "Rouage", "Songe", "Île", "Tour", "Onde", "Givre"];
const WORDS_EN = ["Shadow", "City", "Echo", "Tide", "Forest", "Star", "Gear", "Dream", "Isle", "Tower", "Wave", "Frost"];

/** A catalog of `count` games (the hand-written ones first). */
export function sampleCatalog(count = TITLES.length, now = Date.now()): CatalogDocument {
  const games: CatalogGame[] = [];
  const daysAgo = datesBefore(now);
  for (let i = 0; i < count; i++) {
    if (i < TITLES.length) {
      const [id, fr, en] = TITLES[i]!;
      games.push(makeGame(i, id, fr ?? id, en, daysAgo));
    } else {
      const a = i % WORDS_FR.length;
      const b = Math.floor(i / WORDS_FR.length) % WORDS_FR.length;
      const id = `jeu-genere-${i}`;
      games.push(makeGame(i, id, `${WORDS_FR[a]} ${WORDS_FR[b]} ${i}`, `${WORDS_EN[a]} ${WORDS_EN[b]} ${i}`, daysAgo, false));
    }
  }
  return {
    schema: 1,
    generated_at: new Date(now).toISOString(),
    new_badge_days: 30,
    launcher: { latest_version: "1.1.0" },
    categories: CATEGORIES,
    featured_game_id: games[0]?.id ?? null,
    games,
  };
}

/**
 * The sample catalog with hostile texts (fake-catalog=hostile): the featured, installed game has
 * a 3,000-character title and long unbroken texts everywhere, its first category a long name,
 * and the second game a title that ends in a right-to-left override.
 */
export function hostileCatalog(base: CatalogDocument): CatalogDocument {
  const long = (stem: string) => stem.repeat(Math.ceil(3000 / stem.length)).slice(0, 3000);
  const text = (stem: string): LocalizedText => ({ fr: long(stem), en: long(stem.toUpperCase()) });
  const games = base.games.map((g, i) => {
    if (i === 0) {
      return {
        ...g,
        title: text("Interminable"),
        short_description: text("Accrochelongue"),
        description: text("Descriptionlongue"),
        min_requirements: text("Configurationlongue"),
        age_rating: long("Pegilong"),
        release: g.release ? { ...g.release, notes: text("Nouveautelongue") } : null,
      };
    }
    if (i === 1) return { ...g, title: { fr: "Paper Comets\u202e", en: "Paper Comets\u202e" } };
    return g;
  });
  const categories = base.categories.map((c, i) => (i === 0 ? { ...c, name: text("Categorielongue") } : c));
  return { ...base, categories, games };
}
