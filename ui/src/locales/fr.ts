// French, the reference table: every other table is merged over it, key by key.
// Parameters are written {name} and filled with `fill` (i18n.ts); texts whose wording depends on
// a count are functions. Spaces before ":" ";" "?" and inside « » are ordinary spaces; the only
// non-breaking space is the one the formatter puts between a number and its unit.

const plural = (n: number, one: string, many: string) => (n > 1 ? many : one);

const fr = {
  meta: {
    name: "Français",
    intl: "fr-FR",
  },
  app: {
    name: "QUELMORIA",
    tagline: "Des mondes indépendants, un seul lanceur.",
    skipToContent: "Aller au contenu",
  },
  nav: {
    label: "Navigation principale",
    home: "Accueil",
    games: "Jeux",
    library: "Bibliothèque",
    downloads: "Téléchargements",
    settings: "Paramètres",
    back: "Retour",
  },
  search: {
    label: "Rechercher un jeu",
    placeholder: "Rechercher un jeu…",
    clear: "Effacer la recherche",
    shortcut: "Ctrl K",
    resultsFor: "Résultats pour « {q} »",
    noResultTitle: "Aucun jeu ne correspond à « {q} »",
    noResultHint: "Vérifiez l'orthographe ou essayez un autre titre.",
    showAll: "Voir tous les jeux",
  },
  common: {
    close: "Fermer",
    cancel: "Annuler",
    retry: "Réessayer",
    details: "Détails",
    seeAll: "Tout voir",
    later: "Plus tard",
    version: "Version {v}",
    gamesCount: (n: number) => `${n} ${plural(n, "jeu", "jeux")}`,
    scrollPrevious: "Faire défiler vers la gauche",
    scrollNext: "Faire défiler vers la droite",
    separator: " · ",
    moreActions: "Plus d'actions",
  },
  badge: {
    new: "Nouveau",
    installed: "Installé",
    update: "Mise à jour",
    running: "En cours",
    soon: "Bientôt",
    queued: "En attente",
    downloading: "Téléchargement",
    paused: "En pause",
    verifying: "Vérification",
    installing: "Installation",
    broken: "À réparer",
    failed: "Échec",
    revoked: "Retiré",
  },
  stateLine: {
    unavailable: "Bientôt disponible",
    not_installed: "Disponible",
    queued: "En file d'attente",
    downloading: "Téléchargement en cours",
    paused: "Téléchargement en pause",
    verifying: "Vérification des fichiers",
    installing: "Installation en cours",
    installed: "Installé",
    running: "En cours d'exécution",
    update_available: "Mise à jour disponible",
    broken: "Installation à réparer",
    failed: "Échec de la dernière opération",
    revoked: "Version retirée pour sécurité",
  },
  action: {
    install: "Installer",
    play: "Jouer",
    update: "Mettre à jour",
    repair: "Réparer",
    retry: "Réessayer",
    comingSoon: "Bientôt disponible",
    running: "En cours d'exécution",
    unavailable: "Indisponible",
    queued: "En attente",
    downloading: "Téléchargement",
    paused: "En pause",
    verifying: "Vérification…",
    installing: "Installation…",
    launching: "Lancement…",
    viewDownloads: "Voir les téléchargements",
    pause: "Pause",
    resume: "Reprendre",
    cancelDownload: "Annuler",
    uninstall: "Désinstaller",
    verify: "Vérifier les fichiers",
    openFolder: "Ouvrir le dossier",
    trailer: "Bande-annonce",
    updateAll: "Tout mettre à jour ({n})",
  },
  home: {
    featured: "À la une",
    continuePlaying: "Reprendre",
    newReleases: "Nouveautés",
    heroLabel: "Jeu à la une : {title}",
  },
  games: {
    title: "Tous les jeux",
    allCategories: "Toutes",
    categoriesLabel: "Catégories",
    sortLabel: "Trier par",
    emptyCategoryTitle: "Aucun jeu dans cette catégorie",
    emptyCategoryHint: "Choisissez une autre catégorie ou revenez plus tard.",
    gridLabel: "Liste des jeux",
    sort: {
      featured: "Sélection QUELMORIA",
      recent: "Plus récents",
      title: "Titre (A à Z)",
    },
  },
  library: {
    title: "Bibliothèque",
    summary: (n: number, size: string) =>
      `${n} ${plural(n, "jeu installé", "jeux installés")} · ${size}`,
    updates: "Mises à jour disponibles",
    inProgress: "En cours",
    installed: "Installés",
    attention: "À vérifier",
    lastPlayed: "Joué {when}",
    neverPlayed: "Jamais lancé",
    sizeOnDisk: "{size} sur le disque",
    newVersion: "Version {v} disponible",
    emptyTitle: "Votre bibliothèque est vide",
    emptyHint: "Les jeux que vous installez apparaîtront ici.",
    emptyAction: "Parcourir les jeux",
    removedFromCatalog:
      "Ce jeu n'est plus proposé dans le catalogue. Il reste jouable et peut être désinstallé.",
    removedWithTask:
      "Ce jeu n'est plus proposé dans le catalogue. Son téléchargement peut encore être repris ou annulé.",
    removedShort: "Retiré du catalogue",
  },
  downloads: {
    title: "Téléchargements",
    active: "En cours",
    queue: "File d'attente",
    history: "Activité récente",
    speed: "Vitesse",
    downloaded: "Téléchargé",
    remaining: "Temps restant",
    progressOf: "{a} sur {b}",
    etaUnknown: "Calcul en cours…",
    position: "Position {n}",
    completedAt: "Terminé à {time}",
    cancelledAt: "Annulé à {time}",
    failedAt: "Échoué à {time}",
    emptyTitle: "Aucun téléchargement en cours",
    emptyHint: "Installez un jeu pour suivre sa progression ici.",
    emptyAction: "Parcourir les jeux",
    clearHistory: "Effacer l'activité",
    speedChart: "Vitesse de téléchargement récente",
    activity: "téléchargement {p}",
    activityQueued: (n: number) => `${n} ${plural(n, "tâche en attente", "tâches en attente")}`,
    progressLabel: "Progression de {title}",
    kind: {
      install: "Installation",
      update: "Mise à jour",
      repair: "Réparation",
    },
    phase: {
      queued: "En attente",
      downloading: "Téléchargement",
      paused: "En pause",
      verifying: "Vérification",
      installing: "Installation",
      completed: "Terminé",
      failed: "Échec",
      cancelled: "Annulé",
    },
  },
  game: {
    about: "À propos",
    screenshots: "Captures d'écran",
    screenshotAlt: "Capture d'écran {n} de {title}",
    openScreenshot: "Agrandir la capture {n}",
    viewerLabel: "Captures d'écran de {title}",
    viewerPrevious: "Capture précédente",
    viewerNext: "Capture suivante",
    viewerCounter: "{n} sur {total}",
    releaseNotes: "Nouveautés de la version {v}",
    info: "Informations",
    players: (min: number, max: number) =>
      min === max ? `${min} ${plural(min, "joueur", "joueurs")}` : `${min} à ${max} joueurs`,
    notFoundTitle: "Ce jeu est introuvable",
    notFoundHint: "Il n'est pas ou plus proposé dans le catalogue.",
    notFoundAction: "Retour aux jeux",
    comingSoonNote:
      "Ce jeu est annoncé : il pourra être installé dès la publication de sa première version.",
    revokedNote:
      "La version installée a été retirée pour des raisons de sécurité et ne peut plus être lancée. Vos sauvegardes sont conservées.",
    revokedUpdateNote:
      "La version installée a été retirée pour des raisons de sécurité. Mettez le jeu à jour pour continuer à jouer.",
    brokenNote:
      "Des fichiers du jeu sont manquants ou modifiés. Une réparation retélécharge ce qui est nécessaire.",
    updateNote: "La version {v} est disponible.",
    installedLine: "Version {v} installée",
    runningNote: "Le jeu est lancé. QUELMORIA reste disponible en arrière-plan.",
    uninstallTitle: "Désinstaller {title} ?",
    uninstallBody:
      "Les fichiers du jeu seront supprimés de cet ordinateur. Vos sauvegardes sont conservées : vous les retrouverez si vous réinstallez le jeu.",
    uninstallConfirm: "Désinstaller",
    uninstalled: "{title} a été désinstallé. Vos sauvegardes sont conservées.",
    forgetTitle: "Oublier {title} ?",
    forgetBody:
      "Le disque qui contient ce jeu est introuvable. S'il a disparu pour de bon, QUELMORIA peut oublier le jeu : il est retiré de la bibliothèque et aucun fichier n'est touché. Vous pourrez ensuite le réinstaller.",
    forgetConfirm: "Oublier le jeu",
    forgotten: "{title} a été retiré de la bibliothèque.",
    verifyOk: "Les fichiers de {title} sont intacts.",
    verifyBroken: "Des fichiers de {title} sont manquants ou modifiés.",
    verifyDone: "La vérification de {title} est terminée.",
    installDone: "{title} est prêt à être lancé.",
    updateDone: "{title} est à jour.",
    field: {
      version: "Version",
      installedVersion: "Version installée",
      downloadSize: "Téléchargement",
      diskSize: "Espace requis",
      installedSize: "Espace utilisé",
      releaseDate: "Date de sortie",
      updatedAt: "Mis à jour",
      players: "Joueurs",
      controller: "Manette",
      ageRating: "Classification",
      requirements: "Configuration minimale",
      lastPlayed: "Dernière partie",
      categories: "Catégories",
    },
    controller: {
      full: "Prise en charge complète",
      partial: "Prise en charge partielle",
      none: "Clavier et souris",
    },
  },
  settings: {
    title: "Paramètres",
    language: {
      title: "Langue",
      label: "Langue de l'interface",
      hint: "Les fiches sans traduction s'affichent en français.",
      system: "Langue du système ({name})",
    },
    library: {
      title: "Bibliothèque",
      label: "Dossier de la bibliothèque",
      hint: "Les jeux et les téléchargements en cours y sont enregistrés.",
      free: "{size} libres",
      change: "Changer…",
      open: "Ouvrir",
      isDefault: "Par défaut",
      confirmTitle: "Changer de dossier de bibliothèque ?",
      confirmFrom: "Dossier actuel",
      confirmTo: "Nouveau dossier",
      moveGames: "Déplacer les jeux installés",
      moveGamesHint: (n: number, size: string) =>
        `${n} ${plural(n, "jeu installé", "jeux installés")}, ${size}. Sans déplacement, ils restent à leur emplacement actuel.`,
      notEnoughSpace:
        "Le nouveau dossier n'a pas assez d'espace libre pour accueillir les jeux installés.",
      confirm: "Changer de dossier",
      moving: "Déplacement de la bibliothèque…",
      movingProgress: (done: number, total: number) =>
        `${done} sur ${total} ${plural(total, "jeu", "jeux")}`,
      movingHint: "Ne fermez pas QUELMORIA pendant le déplacement.",
      moved: "La bibliothèque utilise maintenant le nouveau dossier.",
      leftBehind: (n: number) =>
        n > 1
          ? `${n} jeux sont restés à leur emplacement : leur disque n'est pas branché.`
          : `${n} jeu est resté à son emplacement : son disque n'est pas branché.`,
      blocked: "Terminez les téléchargements et fermez les jeux en cours avant de changer de dossier.",
    },
    games: {
      title: "Jeux",
      autoUpdate: "Mettre à jour les jeux automatiquement",
      autoUpdateHint:
        "Seuls les jeux déjà installés sont concernés. Une mise à jour attend la fermeture du jeu.",
      minimize: "Réduire QUELMORIA au lancement d'un jeu",
      minimizeHint: "La fenêtre revient à la fermeture du jeu.",
    },
    storage: {
      title: "Stockage",
      games: "Jeux",
      downloads: "Téléchargements",
      cache: "Cache",
      free: "Espace libre",
      clearCache: "Vider le cache",
      cacheCleared: "Cache vidé : {size} libérés.",
      cacheEmpty: "Le cache est déjà vide.",
      barLabel: "Répartition de l'espace utilisé",
    },
    updater: {
      title: "QUELMORIA",
      current: "Version installée : {v}",
      check: "Rechercher une mise à jour",
      idle: "QUELMORIA est à jour.",
      checking: "Recherche d'une mise à jour…",
      downloading: "Téléchargement de la version {v}… {p}",
      downloadingUnknown: "Téléchargement de la version {v}…",
      ready: "La version {v} est prête à être installée.",
      installing: "Installation de la mise à jour… QUELMORIA va redémarrer.",
      error: "La mise à jour n'a pas pu aboutir. Réessayez plus tard.",
      restart: "Redémarrer et mettre à jour",
      blockedTasks:
        "Une installation est en cours : QUELMORIA pourra redémarrer dès qu'elle sera terminée.",
      blockedGame: "Un jeu est en cours d'exécution : fermez-le pour mettre QUELMORIA à jour.",
      notes: "Nouveautés",
      progressLabel: "Téléchargement de la mise à jour",
    },
    logs: {
      title: "Journaux",
      hint: "Les journaux aident à comprendre un problème. Ils restent sur cet ordinateur.",
      open: "Ouvrir le dossier des journaux",
    },
    about: {
      title: "À propos",
      website: "Site de QUELMORIA",
      privacy: "Confidentialité",
      legal: "Mentions légales",
      externalHint: "Ces pages s'ouvrent dans votre navigateur.",
    },
  },
  net: {
    offline: "Hors connexion",
    offlineDetails: "QUELMORIA n'arrive pas à joindre le catalogue. Vos jeux installés restent jouables.",
    lastSync: "Dernière synchronisation : {when}",
    neverSynced: "Jamais synchronisé",
    retry: "Réessayer",
    retrying: "Connexion…",
    backOnline: "Connexion rétablie.",
    stillOffline: "Toujours hors connexion.",
  },
  updateBanner: {
    ready: "QUELMORIA {v} est prête à être installée.",
    readyNoVersion: "Une nouvelle version de QUELMORIA est prête à être installée.",
    restart: "Redémarrer",
  },
  catalog: {
    loading: "Chargement du catalogue…",
    firstRunTitle: "Connexion nécessaire pour le premier démarrage",
    firstRunHint:
      "QUELMORIA n'a pas encore pu récupérer le catalogue. Vérifiez votre accès à Internet, puis réessayez.",
    emptyTitle: "Le catalogue est vide",
    emptyHint: "Aucun jeu n'est proposé pour le moment. Revenez plus tard.",
    refresh: "Actualiser",
  },
  fatal: {
    title: "QUELMORIA n'a pas pu démarrer",
    hint: "Une erreur a empêché l'ouverture du lanceur. Réessayez ; si le problème persiste, redémarrez QUELMORIA.",
    retry: "Réessayer",
  },
  error: {
    network: "La connexion a été interrompue. Vérifiez votre accès à Internet, puis réessayez.",
    server: "Le service QUELMORIA ne répond pas pour le moment. Réessayez dans quelques minutes.",
    disk_space:
      "Il n'y a pas assez d'espace sur le disque. Libérez de l'espace ou choisissez un autre dossier de bibliothèque.",
    io: "Les fichiers n'ont pas pu être écrits. Vérifiez que le dossier de la bibliothèque est accessible, puis réessayez.",
    hash_mismatch:
      "Le fichier téléchargé est incomplet ou altéré. Rien n'a été installé : relancez le téléchargement.",
    signature_invalid: "Le fichier n'a pas pu être authentifié. Rien n'a été installé.",
    manifest_invalid:
      "Les informations de cette version sont illisibles. Rien n'a été installé : réessayez un peu plus tard.",
    archive_unsafe:
      "L'archive de ce jeu contient des éléments non autorisés. Par sécurité, rien n'a été installé.",
    archive_corrupt: "L'archive du jeu est endommagée. Relancez le téléchargement.",
    exe_missing:
      "Le fichier de lancement du jeu est introuvable. Réparez l'installation pour le restaurer.",
    game_running: "Ce jeu est en cours d'exécution. Fermez-le, puis réessayez.",
    not_installed: "Ce jeu n'est pas installé sur cet ordinateur.",
    revoked:
      "Cette version a été retirée pour des raisons de sécurité et ne peut plus être installée ni lancée.",
    rollback_rejected:
      "La version proposée est plus ancienne que celle déjà connue. Par sécurité, elle a été refusée : réessayez plus tard.",
    launcher_outdated:
      "Ce jeu demande une version plus récente de QUELMORIA. Mettez QUELMORIA à jour depuis les paramètres.",
    blocked_by_windows:
      "Windows a bloqué ce jeu parce que son exécutable n'est pas signé. Il ne peut pas être lancé sur cet ordinateur pour le moment.",
    busy: "Une autre opération est en cours. Patientez un instant, puis réessayez.",
    invalid_path: "Ce dossier ne peut pas être utilisé. Choisissez un autre emplacement.",
    cancelled: "L'opération a été annulée.",
    unknown:
      "Une erreur inattendue s'est produite. Réessayez ; si le problème persiste, consultez les journaux depuis les paramètres.",
    // A library folder that is not there, its drive not connected (an "io" error with the
    // core's own fixed text, errorTextKey).
    libraryMissing:
      "Le dossier de la bibliothèque est introuvable : le disque est-il branché ? Branchez-le, puis réessayez.",
    // A game folder holding another mounted volume (an "io" error whose text begins with the
    // core's fixed words, errorTextKey).
    volumeInsideGame:
      "Un autre disque est monté dans le dossier de ce jeu : rien n'a été déplacé. Démontez-le, puis réessayez.",
    // The library folder is used by another QUELMORIA (a "busy" error with the core's own
    // fixed text, errorTextKey).
    libraryInUse:
      "Un autre QUELMORIA utilise ce dossier de bibliothèque (un autre compte ou une autre installation). Fermez-le, ou choisissez un autre dossier dans les paramètres.",
    // A game folder in the library that this QUELMORIA did not install (an "invalid_path"
    // error whose text begins with the core's fixed words, errorTextKey).
    foreignGameFolder:
      "Le dossier de ce jeu dans la bibliothèque n'a pas été installé par ce QUELMORIA (un autre compte ou une autre installation) : rien n'a été déplacé ni remplacé. Installez le jeu depuis ce QUELMORIA-là, ou choisissez un autre dossier dans les paramètres.",
    // An earlier operation on the game could not be finished (an "io" error with the core's
    // own fixed text, errorTextKey).
    journalWaits:
      "Une opération précédente sur ce jeu n'a pas pu être terminée : son ancien dossier est gardé dans la bibliothèque et rien n'a été modifié. Vérifiez le disque de la bibliothèque, puis réessayez.",
    // A game that cannot be forgotten while an unfinished operation keeps its previous folder
    // on the library's drive (an "io" error with the core's own fixed text, errorTextKey).
    forgetRefused:
      "Ce jeu ne peut pas être oublié pour l'instant : une opération inachevée garde son ancien dossier sur le disque de la bibliothèque. Branchez ce disque, puis réessayez.",
    // A chosen folder whose path is not UTF-8 (an "invalid_path" with the core's own fixed
    // text, errorTextKey): nothing was created.
    unreadableFolderName:
      "Le nom de ce dossier, ou d'un dossier qui le contient, comporte des caractères que QUELMORIA ne sait pas lire. Renommez-le, ou choisissez un autre dossier.",
    // A link or folder the system could not open (the shell reports it as "io").
    openLink: "Le lien n'a pas pu être ouvert : aucun navigateur n'a répondu. Vérifiez qu'un navigateur est installé, puis réessayez.",
    openFolder:
      "Le dossier n'a pas pu être ouvert : aucun gestionnaire de fichiers n'a répondu. Vérifiez qu'un gestionnaire de fichiers est installé, puis réessayez.",
  },
  errorAction: {
    openSettings: "Ouvrir les paramètres",
    repair: "Réparer",
    retry: "Réessayer",
  },
  format: {
    bytes: ["octets", "Ko", "Mo", "Go", "To"],
    oneByte: "octet",
    perSecond: "{size}/s",
    fewSeconds: "quelques secondes",
    seconds: "{s} s",
    minutes: "{m} min",
    minutesSeconds: "{m} min {ss} s",
    hoursMinutes: "{h} h {mm} min",
    daysHours: (d: number, h: number) => (h === 0 ? `${d} j` : `${d} j ${h} h`),
    dateTime: "{date} à {time}",
    todayAt: "aujourd'hui à {time}",
    yesterdayAt: "hier à {time}",
    onDate: "le {date}",
  },
};

/** The shape every table has once merged over French. */
export type Messages = typeof fr;

export default fr;
